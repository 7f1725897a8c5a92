// Records a real window on the test display with the real capture and MP4 writer while a
// thread standing in for the core pushes a tone at engine pace, then reads the file back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/x11_window_capture.h"
#include "support/mp4_writer_module_path.h"
#include "support/scoped_env.h"
#include "support/x11_test_window.h"
#include "video/mp4_probe.h"
#include "video/mp4_writer_module.h"
#include "video/tone_core.h"
#include "video/video_capture_service.h"

namespace tw {
namespace {

using test::X11TestWindow;

constexpr unsigned kRate = 48000;

std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(VideoRecordingDisplayTest, TheWindowAndTheToneAreRecordedToAPlayableMp4) {
  test::ScopedTempDir temp;
  test::ScopedEnv appdata("LOCALAPPDATA", temp.path().string());
  X11TestWindow window(640, 360, /*covered=*/true);
  ASSERT_TRUE(window.ok()) << "no display";
  ASSERT_TRUE(platform::IsX11Window(window.id()));
  EXPECT_FALSE(platform::IsX11Window(0));

  // The program finds the writer's module beside itself; the test program is elsewhere.
  SetMp4WriterModulePath(test::Mp4WriterModulePath());
  VideoCaptureService service;
  VideoCaptureSettings settings;
  settings.directory = (temp.path() / "videos").string();
  settings.sizeIndex = 2;
  settings.fps = 30;
  settings.audio = true;
  VideoCaptureStatus status;
  int64_t stopElapsedMs = 0;
  {
    test::ToneCore core(service, kRate);
    ASSERT_TRUE(service.startRecording(window.id(), static_cast<int>(kRate), settings));
    for (int i = 0; i < 1000 && service.getStatus().state == 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(service.getStatus().state, 2) << service.getStatus().message;
    stopElapsedMs = service.getStatus().elapsedMs;
    service.requestStop();
    for (int i = 0; i < 1000 && service.getStatus().state == 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    status = service.getStatus();
  }
  service.shutdown();
  ASSERT_EQ(status.state, 4) << status.message;
  EXPECT_EQ(status.message, "");
  EXPECT_GT(status.nonSilentAudioBlocks, 200);
  // The run's length also counts the encoder's final drain, which a loaded machine stretches;
  // the file's streams end where the stop came.
  EXPECT_GE(status.elapsedMs, stopElapsedMs);
  const double seconds = stopElapsedMs / 1000.0;
  EXPECT_GT(seconds, 2.5);

  // Points: the left half under the white cover, the left half's middle, the right half's middle.
  const test::Mp4Probe mp4 = test::ProbeMp4(status.outputPath, {{40, 40}, {160, 180}, {480, 180}});
  ASSERT_TRUE(mp4.opened) << status.outputPath;
  EXPECT_EQ(mp4.videoCodec, "h264");
  EXPECT_EQ(mp4.width, 640);
  EXPECT_EQ(mp4.height, 360);
  EXPECT_NEAR(mp4.frameRate, 30.0, 0.5);
  EXPECT_EQ(mp4.audioCodec, "aac");
  EXPECT_EQ(mp4.sampleRate, static_cast<int>(kRate));
  EXPECT_NEAR(mp4.videoSeconds, seconds, 0.5);
  EXPECT_NEAR(mp4.audioSeconds, seconds, 0.5);
  EXPECT_NEAR(mp4.audioRms, 0.5 / std::sqrt(2.0), 0.1);  // the tone's level
  ASSERT_GT(mp4.pictures.size(), 15u);
  int rightA = 0, rightB = 0;
  for (const auto& picture : mp4.pictures) {
    // The window's own pixels: the window lying over it never shows.
    EXPECT_TRUE(test::NearColour(picture.colours[0], X11TestWindow::kLeft)) << std::hex << picture.colours[0];
    EXPECT_TRUE(test::NearColour(picture.colours[1], X11TestWindow::kLeft)) << std::hex << picture.colours[1];
    rightA += test::NearColour(picture.colours[2], X11TestWindow::kRightA) ? 1 : 0;
    rightB += test::NearColour(picture.colours[2], X11TestWindow::kRightB) ? 1 : 0;
  }
  EXPECT_EQ(rightA + rightB, static_cast<int>(mp4.pictures.size()));
  EXPECT_GT(rightA, 3);
  EXPECT_GT(rightB, 3);

  // ffprobe agrees.
  const nlohmann::json probe = nlohmann::json::parse(
      RunCommand("ffprobe -v error -of json -show_streams -show_format '" + status.outputPath + "'"), nullptr, false);
  ASSERT_TRUE(probe.is_object());
  ASSERT_EQ(probe["streams"].size(), 2u);
  for (const auto& stream : probe["streams"]) {
    if (stream["codec_type"] == "video") {
      EXPECT_EQ(stream["codec_name"], "h264");
      EXPECT_EQ(stream["width"], 640);
      EXPECT_EQ(stream["height"], 360);
      EXPECT_EQ(stream["pix_fmt"], "yuv420p");
      EXPECT_EQ(stream["r_frame_rate"], "30/1");
    } else {
      EXPECT_EQ(stream["codec_name"], "aac");
      EXPECT_EQ(stream["sample_rate"], "48000");
      EXPECT_EQ(stream["channels"], 2);
    }
  }
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), seconds, 0.5);
}

TEST(VideoRecordingDisplayTest, AWindowIdThatIsNoWindowIsRefused) {
  test::ScopedTempDir temp;
  X11TestWindow window(64, 64, false);
  ASSERT_TRUE(window.ok()) << "no display";
  VideoCaptureService service;
  VideoCaptureSettings settings;
  settings.directory = temp.path().string();
  EXPECT_FALSE(service.startRecording(window.id() + 1000, 48000, settings));
  EXPECT_EQ(service.getStatus().message,
            "Video recording requires a valid window and a 44.1 or 48 kHz audio rate");
}

}  // namespace
}  // namespace tw
