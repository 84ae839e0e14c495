// The stream's URL check and the URL its log lines show; the stream against a server that is
// not there and against an SRT listener in this process, on 127.0.0.1 only.
extern "C" {
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "captured_log.h"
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

TEST(StreamUrl, LogLinesShowNeitherCredentialsNorOptions) {
    EXPECT_EQ(urlForLog("rtsp://viewer:hunter2@host:8554/live?token=abc"), "rtsp://host:8554/live");
    EXPECT_EQ(urlForLog("srt://127.0.0.1:9000?passphrase=hunter2hunter2&latency=1"),
              "srt://127.0.0.1:9000");
    EXPECT_EQ(urlForLog("SRT://[::1]:9000#x"), "srt://[::1]:9000");
    EXPECT_EQ(urlForLog("not a url hunter2"), "the stream");
}

int freeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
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

TEST(StreamOutput, AListenerReceivesEveryPictureFromAKeyFrameOn) {
    const int port = freeUdpPort();
    ASSERT_GT(port, 0);
    const std::string url = "srt://127.0.0.1:" + std::to_string(port);
    std::atomic<int64_t> received{0};
    std::atomic<bool> listening{false};
    // The listener gives up by itself after 20 s without a caller.
    std::thread listener([&] {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "listen_timeout", "20000000", 0);
        AVIOContext* in = nullptr;
        listening = true;
        if (avio_open2(&in, (url + "?mode=listener").c_str(), AVIO_FLAG_READ, nullptr, &options) >=
            0) {
            std::vector<uint8_t> buffer(1500);
            int n = 0;
            while ((n = avio_read_partial(in, buffer.data(), static_cast<int>(buffer.size()))) > 0)
                received += n;
            avio_closep(&in);
        }
        av_dict_free(&options);
    });
    while (!listening)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);

    CapturedLog log;
    StreamOutput stream(url);
    stream.start();
    // Connected: the stream asks for a key frame.
    bool asked = false;
    for (int i = 0; i < 200 && !asked; ++i) {
        asked = stream.takeKeyFrameRequest();
        if (!asked)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(asked) << log.text();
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
    EXPECT_GE(received.load(), 30 * 2000);
    EXPECT_EQ(log.count("Cannot reach"), 0) << log.text();
    EXPECT_EQ(log.count(": 30 frames sent, 1 dropped"), 1) << log.text();
}

}  // namespace
