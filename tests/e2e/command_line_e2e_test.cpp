// The real camfx from its command line: a camera or file that is not there, the test pattern
// recorded elsewhere, a video file as the camera; and a camera that stops and comes back
// while the viewer runs.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "hevc_check.h"
#include "picture_match.h"
#include "text_count.h"
#include "viewer_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST(CamfxCommandLine, ACameraOrFileThatCannotBeOpenedEndsBeforeAnyWindow) {
    TempDir dir;
    { std::ofstream(dir.path() + "/notes.mp4") << "not a video"; }
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--camera", "7"}, {"--input", "notes.mp4"}}) {
        ChildProcess camfx(CAMFX_BINARY, arguments, dir.path(), childEnvironment());
        ASSERT_EQ(camfx.waitForExit(30s), 255) << arguments[0];
        const std::string err = camfx.standardError();
        const std::string message = "Can't open camera!\n";
        ASSERT_GE(err.size(), message.size());
        EXPECT_EQ(err.substr(err.size() - message.size()), message);
        EXPECT_EQ(err.find("\"notes.mp4\" is not a video") != std::string::npos,
                  arguments[0] == "--input")
            << err;
    }
}

TEST(CamfxCommandLine, AStreamUrlThatCannotBeUsedEndsWithStatus2AndItsReason) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:9000", "streaming over \"http\" is not supported"},
        {"rtsp://viewer:hunter2@/live", "names no host"},
        {"srt://viewer:hunter2@127.0.0.1", "needs a port"},
        {"not a url", "cannot be read"},
        // A password with a raw '/': RFC 3986 would take "hunter2" for the port.
        {"rtsp://admin:hunter2/34@127.0.0.1:8554/live", "a user name or password writes"}};
    for (const auto& [url, reason] : cases) {
        ChildProcess camfx(CAMFX_BINARY, {"--test-pattern", "--stream", url}, dir.path(),
                           childEnvironment());
        ASSERT_EQ(camfx.waitForExit(30s), 2) << url;
        const std::string err = camfx.standardError();
        EXPECT_EQ(countOf(err, reason), 1) << err;
        for (const char* secret : {"hunter2", "34@"})
            EXPECT_EQ(err.find(secret), std::string::npos) << err;
        EXPECT_EQ(camfx.standardOutput(), "") << url;
    }
}

class Camfx : public ViewerTest {
  protected:
    void startCamfx(const std::vector<std::string>& arguments) { start(arguments, CAMFX_BINARY); }

    // Records for `time` and closes the window normally. Space is held long enough for a
    // sanitizer build's slow frames to see it.
    void recordFor(std::chrono::milliseconds time) {
        x.tap(XK_space, 500ms);
        ASSERT_TRUE(x.waitForTitle(window, "Encoding video...", 10s));
        std::this_thread::sleep_for(time);
        ASSERT_EQ(close(), 0) << app->standardError();
    }
};

TEST_F(Camfx, TheTestPatternRecordsWhereOutputSays) {
    TempDir elsewhere;
    const std::string output = elsewhere.path() + "/take one.hevc";
    startCamfx({"--test-pattern", "--output", output});
    EXPECT_GE(matchSwirledPattern(x.capture(window), 0x0F).matchingShare, kSwirlMatchingShare);
    recordFor(1s);

    const StreamInfo info = probe(output);
    EXPECT_EQ(info.codec, "hevc");
    EXPECT_EQ(info.width, 1280);
    EXPECT_GT(info.frames, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/camera.hevc"));
    EXPECT_NE(app->standardOutput().find("] Camera delivers 1280x720 BGR3 at 30 fps\n"),
              std::string::npos)
        << app->standardOutput();
}

// Which of the clip's two colours a picture shows, through the effects that are on at start:
// the negative turns red into cyan and blue into yellow, and the others keep a flat colour.
enum class Shown { Red, Blue, Other };

Shown shownColour(const cv::Vec3b& bgr) {
    auto near = [](int value, int target) { return std::abs(value - target) < 40; };
    if (near(bgr[0], 255) && near(bgr[1], 255) && near(bgr[2], 0))
        return Shown::Red;  // cyan
    if (near(bgr[0], 0) && near(bgr[1], 255) && near(bgr[2], 255))
        return Shown::Blue;  // yellow
    return Shown::Other;
}

TEST_F(Camfx, AVideoFileIsShownRecordedAndLooped) {
    // One second at 10 frames a second: half red, half blue.
    const std::string clip = dir.path() + "/clip.mp4";
    ChildProcess ffmpeg(
        "/usr/bin/ffmpeg",
        {"-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=320x240:r=10:d=0.5", "-f",
         "lavfi", "-i", "color=c=blue:s=320x240:r=10:d=0.5", "-filter_complex", "[0][1]concat=n=2",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", clip},
        dir.path());
    ASSERT_EQ(ffmpeg.waitForExit(30s), 0) << ffmpeg.standardError();

    startCamfx({"--input", clip});
    cv::Vec3b centre;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end && shownColour(centre) == Shown::Other;)
        centre = x.capture(window).at<cv::Vec3b>(360, 640);
    EXPECT_NE(shownColour(centre), Shown::Other) << centre;
    recordFor(4s);
    EXPECT_NE(app->standardOutput().find("] Camera delivers 320x240 "), std::string::npos)
        << app->standardOutput();

    // Each recorded picture by its centre, decoded; the clip's one change of colour must
    // come round again.
    std::vector<Shown> sequence;
    for (const cv::Mat& nv12 : decodeFrames(dir.path() + "/camera.hevc", 1280, 720)) {
        cv::Mat bgr;
        cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
        const Shown colour = shownColour(bgr.at<cv::Vec3b>(360, 640));
        ASSERT_NE(colour, Shown::Other) << bgr.at<cv::Vec3b>(360, 640);
        if (sequence.empty() || sequence.back() != colour)
            sequence.push_back(colour);
    }
    EXPECT_GE(sequence.size(), 3u) << "a clip that plays once changes colour only once";
}

TEST_F(ViewerTest, ACameraThatStopsKeepsItsLastPictureAndComesBack) {
    start({"--fps=30", "--camera=stopping"});
    const auto waitForLine = [this](const std::string& line) {
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
            if (app->standardOutput().find(line) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(waitForLine("] Camera 0 stopped delivering frames")) << app->standardOutput();
    const std::string out = app->standardOutput();
    ASSERT_EQ(out.find("delivers frames again"), std::string::npos) << out;
    // The first retry comes after two seconds and fails: the last picture stays meanwhile.
    const cv::Mat first = x.capture(window);
    std::this_thread::sleep_for(500ms);
    const cv::Mat second = x.capture(window);
    EXPECT_EQ(equalShare(first, second), 1.0);
    EXPECT_GT(cv::sum(cv::mean(first))[0], 150.0) << "a picture, not the black of no frame";

    ASSERT_TRUE(waitForLine("] Camera 0 delivers frames again: 1280x720 BGR3 at 30 fps\n"))
        << app->standardOutput();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(equalShare(x.capture(window), second), 0.9) << "the picture moves again";
    ASSERT_EQ(close(), 0) << app->standardError();
    EXPECT_EQ(countOf(app->standardOutput(), "[WARN ]"), 1) << app->standardOutput();
    EXPECT_EQ(countOf(app->standardOutput(), "delivers frames again"), 1);
}

}  // namespace
