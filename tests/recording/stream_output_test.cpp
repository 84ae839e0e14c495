// The stream's URL check and the URL its log lines show; the stream against a server that is
// not there and against an SRT listener in this process, on 127.0.0.1 only.
extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "captured_log.h"
#include "faulty_rtsp_server.h"
#include "free_port.h"
#include "stream_output.h"

namespace {

using namespace std::chrono_literals;

TEST(StreamUrl, SrtAndRtspWithTheirOptionsAreTaken) {
    for (const char* url :
         {"srt://127.0.0.1:9000", "srt://media.example:9000?streamid=a&latency=200000",
          "SRT://[::1]:9000", "rtsp://127.0.0.1/live", "rtsp://host:8554/a/b"})
        EXPECT_EQ(streamUrlProblem(url), "") << url;
}

TEST(StreamUrl, WhatCannotBeStreamedToIsToldWithoutTheUrlsSecrets) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:9000", "streaming over \"http\" is not supported"},
        {"rtmp://u:hunter2@host/app", "streaming over \"rtmp\" is not supported"},
        {"srt://u:hunter2@127.0.0.1", "needs a port"},
        {"srt://:9000", "names no host"},
        {"srt://host:70000", "is not a number from 1 to 65535"},
        {"srt://host:0", "is not a number from 1 to 65535"},
        {"rtsp://host:x1/live", "is not a number from 1 to 65535"},
        {"srt://host:9000 ", "cannot be read"},
        {"127.0.0.1:9000", "cannot be read"},
        {"", "cannot be read"}};
    for (const auto& [url, reason] : cases) {
        const std::string problem = streamUrlProblem(url);
        EXPECT_NE(problem.find(reason), std::string::npos) << url << ": " << problem;
        EXPECT_EQ(problem.find("hunter2"), std::string::npos) << problem;
    }
}

TEST(StreamUrl, APasswordWithReservedCharactersIsRefusedWithoutShowingAnyOfIt) {
    // RFC 3986 ends the authority at the first '/', '?' or '#': "admin:12" would be taken for a
    // host and a port, and the rest of the password for the path.
    for (const char* url :
         {"rtsp://admin:12/34@127.0.0.1:8554/live", "rtsp://admin:12?34@127.0.0.1:8554/live",
          "srt://admin:12#34@127.0.0.1:9000", "rtsp://12/34@host/live"}) {
        const std::string problem = streamUrlProblem(url);
        EXPECT_NE(problem.find("%2F"), std::string::npos) << url << ": " << problem;
        for (const char* part : {"12", "34", "admin", "127.0.0.1"})
            EXPECT_EQ(problem.find(part), std::string::npos) << url << ": " << problem;
        EXPECT_EQ(urlForLog(url), "the stream");
    }
    // Written as the RFC asks, the same password is taken and kept out of the log.
    EXPECT_EQ(streamUrlProblem("rtsp://admin:12%2F34@127.0.0.1:8554/live"), "");
    EXPECT_EQ(urlForLog("rtsp://admin:12%2F34@127.0.0.1:8554/live"), "rtsp://127.0.0.1:8554/live");
    // A port that is not one may be part of a password whose '@' is missing: not repeated.
    EXPECT_EQ(streamUrlProblem("rtsp://admin:hunter2/live").find("hunter2"), std::string::npos);
}

TEST(StreamUrl, LogLinesShowNeitherCredentialsNorOptions) {
    EXPECT_EQ(urlForLog("rtsp://viewer:hunter2@host:8554/live?token=abc"), "rtsp://host:8554/live");
    EXPECT_EQ(urlForLog("srt://127.0.0.1:9000?passphrase=hunter2hunter2&latency=1"),
              "srt://127.0.0.1:9000");
    EXPECT_EQ(urlForLog("SRT://[::1]:9000#x"), "srt://[::1]:9000");
    EXPECT_EQ(urlForLog("not a url hunter2"), "the stream");
}

// An HEVC access unit in form only: a start code and a slice header of the given kind.
std::vector<uint8_t> fakePicture(bool key) {
    std::vector<uint8_t> bytes(2000, 0x5A);
    const uint8_t lead[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 19 << 1 : 1 << 1), 1};
    std::copy(std::begin(lead), std::end(lead), bytes.begin());
    return bytes;
}

TEST(StreamOutput, AServerThatIsNotThereIsToldOnceAndEverythingCountsAsDropped) {
    const int port = freeUdpPort();
    ASSERT_GT(port, 0);
    CapturedLog log;
    int offered = 0;
    {
        StreamOutput stream("srt://127.0.0.1:" + std::to_string(port));
        stream.start();
        const std::vector<uint8_t> picture = fakePicture(true);
        // Two and a half seconds at 30 a second: the first try and at least one more.
        for (; offered < 75; ++offered) {
            stream.write(TimedPacket{picture.data(), picture.size(), offered * 33'333LL, true});
            std::this_thread::sleep_for(33ms);
        }
        EXPECT_FALSE(stream.takeKeyFrameRequest());
        stream.finish();
        EXPECT_EQ(stream.framesSent(), 0);
        EXPECT_EQ(stream.framesDropped(), offered);
    }
    EXPECT_EQ(log.count("Streaming to srt://127.0.0.1:" + std::to_string(port) +
                        " (MPEG-TS, HEVC 1280x720)"),
              1)
        << log.text();
    EXPECT_EQ(log.count("Cannot reach srt://127.0.0.1:"), 1) << log.text();
    EXPECT_EQ(log.count("0 frames sent, 75 dropped"), 1) << log.text();
}

// FFmpeg's SRT in listener mode on a free port of 127.0.0.1, reading all that comes until
// the caller closes; it gives up by itself after 20 s without one.
class Listener {
  public:
    // With `saveTo`, what is received is written there too.
    explicit Listener(const std::string& saveTo = {}) : m_port(freeUdpPort()) {
        m_thread = std::thread([this, saveTo] {
            AVDictionary* options = nullptr;
            av_dict_set(&options, "listen_timeout", "20000000", 0);
            AVIOContext* in = nullptr;
            m_listening = true;
            if (avio_open2(&in, (url() + "?mode=listener").c_str(), AVIO_FLAG_READ, nullptr,
                           &options) >= 0) {
                std::vector<uint8_t> buffer(1500);
                std::ofstream saved;
                if (!saveTo.empty())
                    saved.open(saveTo, std::ios::binary);
                int n = 0;
                while ((n = avio_read_partial(in, buffer.data(), static_cast<int>(buffer.size()))) >
                       0) {
                    m_received += n;
                    saved.write(reinterpret_cast<const char*>(buffer.data()), n);
                }
                avio_closep(&in);
            }
            av_dict_free(&options);
        });
        while (!m_listening)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
    }
    ~Listener() { join(); }
    // Until the caller has closed and everything it sent is read.
    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }
    std::string url() const { return "srt://127.0.0.1:" + std::to_string(m_port); }
    int64_t received() const { return m_received.load(); }

  private:
    int m_port;
    std::atomic<bool> m_listening{false};
    std::atomic<int64_t> m_received{0};
    std::thread m_thread;
};

// Until the stream, connected, asks for its first key frame; false after 10 s.
bool waitForConnection(StreamOutput& stream) {
    for (int i = 0; i < 200; ++i) {
        if (stream.takeKeyFrameRequest())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A stream connected to an in-process SRT listener, with the log it writes.
class ConnectedStream : public ::testing::Test {
  protected:
    void SetUp() override {
        stream.start();
        ASSERT_TRUE(waitForConnection(stream)) << log.text();
    }

    Listener listener;
    CapturedLog log;
    StreamOutput stream{listener.url()};
};

TEST_F(ConnectedStream, AListenerReceivesEveryPictureFromAKeyFrameOn) {
    const std::vector<uint8_t> key = fakePicture(true);
    const std::vector<uint8_t> other = fakePicture(false);
    // A picture before the key frame could not be decoded: it is dropped.
    stream.write(TimedPacket{other.data(), other.size(), 0, false});
    for (int i = 1; i <= 30; ++i) {
        const std::vector<uint8_t>& picture = i == 1 ? key : other;
        stream.write(TimedPacket{picture.data(), picture.size(), i * 33'333LL, i == 1});
        std::this_thread::sleep_for(10ms);
    }
    stream.finish();
    listener.join();
    EXPECT_EQ(stream.framesSent(), 30);
    EXPECT_EQ(stream.framesDropped(), 1);
    EXPECT_GE(listener.received(), 30 * 2000);
    EXPECT_EQ(log.count("Cannot reach"), 0) << log.text();
    EXPECT_EQ(log.count(": 30 frames sent, 1 dropped"), 1) << log.text();
}

TEST_F(ConnectedStream, WhatTheNetworkCannotTakeIsDroppedUpToTheNextKeyFrameAndTold) {
    // Three seconds of large pictures handed over at once: far more than one second's queue
    // that the sending thread can work through meanwhile.
    std::vector<uint8_t> key = fakePicture(true), other = fakePicture(false);
    key.resize(200'000, 0x5A);
    other.resize(200'000, 0x5A);
    int offered = 0;
    for (; offered < 90; ++offered)
        stream.write(TimedPacket{(offered == 0 ? key : other).data(), key.size(),
                                 offered * 33'333LL, offered == 0});
    // Once the queue is empty the next key frame is taken, and ends the episode.
    for (int i = 0; i < 400 && stream.framesSent() + stream.framesDropped() < offered; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(stream.framesSent() + stream.framesDropped(), offered);
    EXPECT_TRUE(stream.takeKeyFrameRequest()) << "a drop asks for a key frame";
    stream.write(TimedPacket{key.data(), key.size(), offered++ * 33'333LL, true});
    const int64_t dropped = stream.framesDropped();
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(log.count("too slow for the network: dropped " + std::to_string(dropped) + " frames"),
              1)
        << log.text();
    stream.finish();
    EXPECT_EQ(stream.framesSent() + stream.framesDropped(), offered);
    EXPECT_EQ(log.count("too slow"), 1) << log.text();
}

// The sound's encoder hands its packets over after the pictures beside them. Where pictures were
// dropped up to a key frame, so is the sound of that stretch, however late it comes, and no
// more: both tracks go on from the key frame together.
TEST(StreamOutput, ADropCutsTheSoundOfTheSameStretch) {
    const std::string saved = ::testing::TempDir() + "stream-drop.ts";
    Listener listener(saved);
    CapturedLog log;
    const SoundTrack sound{{0x11, 0x90}, 48000, 2, 1024, 128000};
    StreamOutput stream(listener.url(), sound);
    // Times on the stream's clock, whose zero is the first picture's: the pictures that went
    // (the fake ones are no pictures to FFmpeg), and the sound that came.
    std::vector<int64_t> pictures, soundOffered;
    std::vector<double> sounds;
    stream.onSent([&pictures](int64_t time) { pictures.push_back(time); });
    stream.start();
    ASSERT_TRUE(waitForConnection(stream)) << log.text();

    std::vector<uint8_t> key = fakePicture(true), other = fakePicture(false);
    key.resize(200'000, 0x5A);
    other.resize(200'000, 0x5A);
    const std::vector<uint8_t> aac(300, 0x21);
    constexpr int64_t kSoundLag = 60'000, kSoundFrame = 21'333;
    int64_t soundTime = 0;
    int offered = 0;
    const auto offer = [&](bool isKey) {
        const int64_t time = offered++ * 33'333LL;
        stream.write(TimedPacket{(isKey ? key : other).data(), key.size(), time, isKey});
        for (; soundTime + kSoundLag <= time; soundTime += kSoundFrame) {
            stream.write(
                TimedPacket{aac.data(), aac.size(), soundTime, true, Track::Sound, kSoundFrame});
            soundOffered.push_back(soundTime);
        }
    };
    // Three seconds at once: far more than the queue's second; then a key frame once it is
    // empty, and a second more at the pictures' own pace.
    while (offered < 90)
        offer(offered == 0);
    for (int i = 0; i < 400 && stream.framesSent() + stream.framesDropped() < offered; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(stream.takeKeyFrameRequest());
    offer(true);
    while (offered < 120) {
        std::this_thread::sleep_for(100ms);
        offer(false);
    }
    stream.finish();
    listener.join();

    const std::string probe =
        "ffprobe -v quiet -select_streams a -show_entries packet=pts_time -of csv=p=0 '" + saved +
        "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(probe.c_str(), "r"), pclose);
    char line[256];
    while (pipe && fgets(line, sizeof line, pipe.get()) != nullptr)
        if (double time = 0.0; std::sscanf(line, "%lf", &time) == 1)
            sounds.push_back(time);
    ASSERT_GE(sounds.size(), 40u) << log.text();
    std::sort(sounds.begin(), sounds.end());
    // Each sound that came is one offered: MPEG-TS's 90 kHz clock moves it by microseconds.
    const double zero = sounds.front();  // the first sound is offered beside the first picture
    std::set<int64_t> soundSent;
    for (double time : sounds) {
        const int64_t t = std::llround((time - zero) * 1e6);
        const auto offer = std::find_if(soundOffered.begin(), soundOffered.end(),
                                        [t](int64_t o) { return std::llabs(o - t) < 100; });
        ASSERT_NE(offer, soundOffered.end()) << "sound at " << t << " µs was never offered";
        soundSent.insert(*offer);
    }
    const auto gap = std::adjacent_find(pictures.begin(), pictures.end(),
                                        [](int64_t a, int64_t b) { return b - a > 50'000; });
    ASSERT_NE(gap, pictures.end()) << "no stretch of pictures was dropped";
    const int64_t cutFrom = *gap + 33'333, cutTo = *(gap + 1);
    // None of the stretch's sound went; all of the sound before it did, though it came while
    // the stretch's pictures were being dropped; and the sound after it, but for what a slow end
    // of the stream (within its 2 s) may leave behind.
    int afterOffered = 0, afterSent = 0;
    for (int64_t time : soundOffered) {
        const bool sent = soundSent.count(time) > 0;
        if (time < cutFrom)
            EXPECT_TRUE(sent) << "sound at " << time << " µs, before the stretch from " << cutFrom;
        else if (time < cutTo)
            EXPECT_FALSE(sent) << "sound at " << time << " µs, in the stretch dropped from "
                               << cutFrom << " to " << cutTo;
        else {
            ++afterOffered;
            afterSent += sent ? 1 : 0;
        }
    }
    EXPECT_GE(afterSent, afterOffered - 5);
}

// A server that takes the stream and drops it at once is asked again no sooner than 2 s after
// the last attempt, and after three losses in a minute no sooner than 10 s; each connection
// asks for one key frame.
TEST(StreamOutput, AServerThatDropsEachConnectionIsNotAskedAgainAndAgain) {
    FaultyRtspServer server(FaultyRtspServer::Fault::CloseAfterRecord);
    ASSERT_GT(server.port(), 0);
    CapturedLog log;
    int keyFrames = 0;
    {
        StreamOutput stream(server.url());
        stream.start();
        const std::vector<uint8_t> picture = fakePicture(true);
        // 12 s at 30 a second: attempts at 0, 2 and 4 s, then none before 14 s.
        for (int i = 0; i < 360; ++i) {
            stream.write(TimedPacket{picture.data(), picture.size(), i * 33'333LL, true});
            keyFrames += stream.takeKeyFrameRequest() ? 1 : 0;
            std::this_thread::sleep_for(33ms);
        }
        stream.finish();
    }
    const std::vector<double> connections = server.connections();
    ASSERT_EQ(connections.size(), 3u) << log.text();
    for (size_t i = 1; i < connections.size(); ++i)
        EXPECT_GE(connections[i] - connections[i - 1], 1.95) << log.text();
    EXPECT_LE(keyFrames, 3);
    EXPECT_EQ(log.count(" lost: "), 3) << log.text();
    EXPECT_EQ(log.count("lost 3 times within a minute, so reconnecting every 10 s"), 1)
        << log.text();
}

TEST(StreamOutput, AServerThatClosesEachConnectionAtOnceIsTriedEveryTwoSeconds) {
    FaultyRtspServer server(FaultyRtspServer::Fault::CloseAtOnce);
    CapturedLog log;
    {
        StreamOutput stream(server.url());
        stream.start();
        std::this_thread::sleep_for(5s);
        stream.finish();
    }
    const std::vector<double> connections = server.connections();
    ASSERT_GE(connections.size(), 2u) << log.text();
    EXPECT_LE(connections.size(), 3u) << log.text();
    for (size_t i = 1; i < connections.size(); ++i)
        EXPECT_GE(connections[i] - connections[i - 1], 1.95) << log.text();
    EXPECT_EQ(log.count("Cannot reach"), 1) << log.text();
}

// FFmpeg's own text for what it was doing when the deadline cut it off would mislead.
TEST(StreamOutput, AServerThatNeverAnswersIsToldAsSuchAndTheCloseIsNotHeldUp) {
    FaultyRtspServer server(FaultyRtspServer::Fault::NeverAnswer);
    CapturedLog log;
    StreamOutput stream(server.url());
    stream.start();
    for (int i = 0; i < 200 && log.count("Cannot reach") == 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count("Cannot reach rtsp://127.0.0.1:" + std::to_string(server.port()) +
                        "/live: no answer within 5 s; trying again every 2 s"),
              1)
        << log.text();
    // Its next attempt is under way, waiting for an answer that never comes.
    std::this_thread::sleep_for(500ms);
    const auto closing = std::chrono::steady_clock::now();
    stream.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 2500ms);
    EXPECT_EQ(log.count("did not end within"), 0) << log.text();
}

// A sending thread held up where nothing can interrupt it (the resolver) is left behind.
TEST(StreamOutput, FinishLeavesASendingThreadThatDoesNotEndBehind) {
    Listener listener;
    CapturedLog log;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    auto stream = std::make_unique<StreamOutput>(listener.url());
    stream->onSent([&, released](int64_t) {
        if (!std::exchange(first, false))
            return;
        entered.set_value();
        released.wait_for(10s);  // not forever, should the close wait for it
    });
    stream->start();
    ASSERT_TRUE(waitForConnection(*stream)) << log.text();
    const std::vector<uint8_t> key = fakePicture(true);
    stream->write(TimedPacket{key.data(), key.size(), 0, true});
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

    const auto closing = std::chrono::steady_clock::now();
    stream->finish();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
    EXPECT_EQ(log.count("did not end within 2 s"), 1) << log.text();
    EXPECT_EQ(log.count("Streamed "), 1) << log.text();
    // The thread holds its own share of the stream's state: it may end after the stream.
    stream.reset();
    release.set_value();
}

}  // namespace
