// Records a real window on the test display with the real capture and MP4 writer, then reads
// the file back. The recording's clock is a fake one that moves while the worker waits, and the
// core is stepped with it: each block of a tone is sent as the clock passes its time, and the
// window's right half changes colour with every second of that clock. What the file holds is so
// fixed whatever the machine does, and the load case shows that it stays so with the test's
// own CPUs kept busy.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/x11_window_capture.h"
#include "support/mp4_writer_module_path.h"
#include "support/scoped_env.h"
#include "support/two_cpus.h"
#include "support/x11_test_window.h"
#include "video/mp4_probe.h"
#include "video/mp4_writer_module.h"
#include "video/video_capture_rig.h"
#include "video/video_capture_service.h"

namespace tw {
namespace {

using test::X11TestWindow;

constexpr unsigned kRate = 48000;
constexpr int kFps = 30;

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

// The colour of the window's right half in a second of the recording's clock.
uint32_t RightColourInSecond(int64_t second) {
  return second % 2 == 0 ? X11TestWindow::kRightA : X11TestWindow::kRightB;
}

// The real capture of the test window. Before each grab it paints the window's right half for
// the second of the recording's clock that the grab falls in; the first grab, which ends the
// start, is the clock's time 0, and it tells the test so.
class ClockPaintedCapture final : public platform::WindowCapture {
 public:
  ClockPaintedCapture(std::unique_ptr<platform::WindowCapture> inner, X11TestWindow& window, const VideoClock& clock,
                      std::function<void()> onFirstGrab)
      : inner_(std::move(inner)), window_(window), clock_(clock), onFirstGrab_(std::move(onFirstGrab)) {}
  uint32_t width() const override { return inner_->width(); }
  uint32_t height() const override { return inner_->height(); }
  std::optional<platform::WindowImage> grab() override {
    const int64_t now = clock_.steadyNs();
    if (originNs_ < 0) {
      originNs_ = now;
      onFirstGrab_();
    }
    window_.paintRight(RightColourInSecond((now - originNs_) / 1000000000));
    return inner_->grab();
  }

 private:
  std::unique_ptr<platform::WindowCapture> inner_;
  X11TestWindow& window_;
  const VideoClock& clock_;
  std::function<void()> onFirstGrab_;
  int64_t originNs_ = -1;
};

// Six busy loops at normal priority on two of the CPUs the test may use, with the calling
// thread moved there too, so that the recording's threads, which it starts, share them; until
// destroyed.
class BusyTwoCpus {
 public:
  BusyTwoCpus() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    const cpu_set_t two = test::LastTwoAllowedCpus();
    sched_setaffinity(0, sizeof two, &two);
    for (int i = 0; i < 6; ++i) {
      loops_.emplace_back([this] {
        while (running_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyTwoCpus() {
    running_ = false;
    for (std::thread& t : loops_) t.join();
    sched_setaffinity(0, sizeof saved_, &saved_);
  }
  BusyTwoCpus(const BusyTwoCpus&) = delete;
  BusyTwoCpus& operator=(const BusyTwoCpus&) = delete;

 private:
  cpu_set_t saved_{};
  std::atomic<bool> running_{true};
  std::vector<std::thread> loops_;
};

TEST(VideoRecordingDisplayTest, TheWindowAndTheToneAreRecordedToAPlayableMp4) {
  struct Case {
    const char* name;
    int64_t stopMs;  // after "running"
    bool busy;
  } cases[] = {
      {"three seconds", 3000, false},
      {"three seconds on two CPUs kept busy", 3000, true},
      {"stopped 100 ms after running", 100, false},
  };
  test::ScopedTempDir temp;
  test::ScopedEnv appdata("LOCALAPPDATA", temp.path().string());
  X11TestWindow window(640, 360, /*covered=*/true);
  ASSERT_TRUE(window.ok()) << "no display";
  ASSERT_TRUE(platform::IsX11Window(window.id()));
  EXPECT_FALSE(platform::IsX11Window(0));
  // The program finds the writer's module beside itself; the test program is elsewhere.
  SetMp4WriterModulePath(test::Mp4WriterModulePath());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeVideoClock clock;
    test::FakeEngine engine;
    engine.rate = kRate;
    engine.blockRate = kRate;
    bool engineOn = false;  // worker thread only
    std::unique_ptr<VideoCaptureService> service;
    VideoCaptureBackends backends;
    backends.isWindow = &platform::IsX11Window;
    backends.openCapture = [&](uint32_t id) -> std::unique_ptr<platform::WindowCapture> {
      return std::make_unique<ClockPaintedCapture>(platform::OpenX11WindowCapture(id), window, clock, [&] {
        // The core's first block is the recording's first; the stop comes at its time.
        engineOn = true;
        clock.afterMs(c.stopMs, [&] { service->requestStop(); });
      });
    };
    backends.openEncoder = &OpenMp4WriterFromModule;
    backends.clock = &clock;
    service = std::make_unique<VideoCaptureService>(std::move(backends));
    clock.onAdvance([&](int64_t now) {
      if (engineOn) engine.pushDue(*service, now);
    });
    VideoCaptureSettings settings;
    settings.directory = (temp.path() / c.name).string();
    settings.sizeIndex = 2;
    settings.fps = kFps;
    settings.audio = true;
    {
      std::optional<BusyTwoCpus> busy;
      if (c.busy) busy.emplace();
      ASSERT_TRUE(service->startRecording(window.id(), static_cast<int>(kRate), settings));
      // Only against a hang: what the run does is decided by the fake clock.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (service->getStatus().state != 4 && service->getStatus().state != 5 &&
             std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      service->shutdown();
    }
    const VideoCaptureStatus status = service->getStatus();
    ASSERT_EQ(status.state, 4) << status.message;
    EXPECT_EQ(status.message, "");
    // The clock moves in the worker's 3 ms waits: the stop comes at the first of them at or
    // past its time. Both tracks end there.
    const int64_t stopMs = status.elapsedMs;
    EXPECT_GE(stopMs, c.stopMs);
    EXPECT_LT(stopMs, c.stopMs + 3);
    const double stop = static_cast<double>(stopMs) / 1000.0;
    const auto stopFrame = static_cast<size_t>(stopMs) * kRate / 1000;
    const auto pictures = static_cast<size_t>((stopMs * kFps + 999) / 1000);  // every one that starts before it
    EXPECT_EQ(status.droppedAudioFrames, 0);
    EXPECT_EQ(status.picturesSkipped, 0);
    EXPECT_EQ(status.picturesWritten, static_cast<int64_t>(pictures));
    EXPECT_EQ(status.nonSilentAudioBlocks, status.audioBlocks);

    // Points: the left half under the white cover, the left half's middle, the right half's middle.
    const test::Mp4Probe mp4 = test::ProbeMp4(status.outputPath, {{40, 40}, {160, 180}, {480, 180}});
    ASSERT_TRUE(mp4.opened) << status.outputPath;
    EXPECT_EQ(mp4.videoCodec, "h264");
    EXPECT_EQ(mp4.width, 640);
    EXPECT_EQ(mp4.height, 360);
    EXPECT_NEAR(mp4.frameRate, 30.0, 0.5);
    EXPECT_EQ(mp4.audioCodec, "aac");
    EXPECT_EQ(mp4.sampleRate, static_cast<int>(kRate));
    EXPECT_GE(mp4.videoSeconds, stop);
    EXPECT_LT(mp4.videoSeconds, stop + 1.0 / kFps);
    EXPECT_NEAR(mp4.audioSeconds, stop, 0.001);
    ASSERT_EQ(mp4.pictures.size(), pictures);
    for (size_t i = 0; i < pictures; ++i) {
      SCOPED_TRACE(testing::Message() << "picture " << i);
      const auto& colours = mp4.pictures[i].colours;
      // The window's own pixels: the window lying over it never shows.
      EXPECT_TRUE(test::NearColour(colours[0], X11TestWindow::kLeft)) << std::hex << colours[0];
      EXPECT_TRUE(test::NearColour(colours[1], X11TestWindow::kLeft)) << std::hex << colours[1];
      // Each picture was taken in its own second.
      EXPECT_TRUE(test::NearColour(colours[2], RightColourInSecond(static_cast<int64_t>(i) / kFps)))
          << std::hex << colours[2];
    }

    // The sound is the tone at the places its blocks were stamped with, from the first block to
    // the stop: measured per 1024 frames, AAC's own error stays far below that of a block out
    // of place or of silence.
    ASSERT_GE(mp4.audioLeft.size(), stopFrame - 1024);
    for (size_t start = 0; start + 1024 <= stopFrame; start += 1024) {
      double error = 0.0, signal = 0.0;
      for (size_t p = start; p < start + 1024; ++p) {
        const double expected = 0.5 * std::sin(static_cast<float>(p) * 0.05f);
        error += (mp4.audioLeft[p] - expected) * (mp4.audioLeft[p] - expected);
        signal += expected * expected;
      }
      ASSERT_LT(std::sqrt(error / signal), 0.1) << "frames from " << start;
    }

    // ffprobe agrees.
    const nlohmann::json probe = nlohmann::json::parse(
        RunCommand("ffprobe -v error -of json -show_streams -show_format '" + status.outputPath + "'"), nullptr,
        false);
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
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), stop, 1.0 / kFps);
  }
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
