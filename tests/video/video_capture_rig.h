#pragma once
// A video capture service on fakes: the scripted window capture, the recording encoder and the
// fake clock, with a fake engine that pushes master blocks at engine pace as the clock moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/fake_video_clock.h"
#include "support/fake_window_capture.h"
#include "support/recording_video_encoder.h"
#include "support/scoped_env.h"
#include "video/mp4_writer_module.h"
#include "video/video_capture_service.h"

namespace tw::test {

inline constexpr uint32_t kTestWindow = 0x4200001;

// Pushes 512-frame blocks whenever the clock has passed their time. A block can be silent,
// skipped for a while (the engine paused), sent at another rate or sent in a burst.
struct FakeEngine {
  unsigned rate = 48000;
  unsigned blockRate = 48000;  // the rate the blocks claim
  float level = 0.5f;          // the tone's amplitude; 0 for a silent master
  bool running = true;
  int64_t nextBlockNs = 0;  // 0: from the first move on
  uint64_t blocksPushed = 0;
  std::vector<float> left = std::vector<float>(512);
  std::vector<float> right = std::vector<float>(512);

  void pushDue(VideoCaptureService& service, int64_t nowNs) {
    const int64_t blockNs = 512LL * 1000000000LL / rate;
    if (nextBlockNs == 0) nextBlockNs = nowNs;
    while (nextBlockNs <= nowNs) {
      if (running) pushOne(service);
      nextBlockNs += blockNs;
    }
  }
  void pushOne(VideoCaptureService& service) {
    for (size_t i = 0; i < 512; ++i) {
      const float v = level * std::sin(static_cast<float>(blocksPushed * 512 + i) * 0.05f);
      left[i] = v;
      right[i] = -v;
    }
    service.pushMasterAudio(left.data(), right.data(), 512, blockRate);
    ++blocksPushed;
  }
};

class VideoCaptureRig : public ::testing::Test {
 protected:
  VideoCaptureRig() : appdata_("LOCALAPPDATA", temp_.path().string()) {
    VideoCaptureBackends b;
    b.isWindow = [](uint32_t w) { return w == kTestWindow; };
    b.openCapture = [this](uint32_t w) -> std::unique_ptr<platform::WindowCapture> {
      script->openedWindow = w;
      if (onOpenCapture) onOpenCapture();
      if (script->failOpen) throw platform::WindowCaptureError("X window attributes", 3);
      return std::make_unique<FakeWindowCapture>(script);
    };
    b.openEncoder = [this](const VideoEncoderRequest& r) -> std::unique_ptr<VideoRunEncoder> {
      if (onOpenEncoder) onOpenEncoder();
      if (moduleWriter) return OpenMp4WriterFromModule(r);
      return std::make_unique<RecordingVideoEncoder>(run, r);
    };
    b.clock = &clock;
    service = std::make_unique<VideoCaptureService>(std::move(b));
    clock.onAdvance([this](int64_t now) {
      if (engineOn) engine.pushDue(*service, now);
    });
  }
  ~VideoCaptureRig() override { service->shutdown(); }

  VideoCaptureSettings Settings() const {
    VideoCaptureSettings s;
    s.directory = (temp_.path() / "videos").string();
    return s;
  }
  // Starts an MP4 run that stops itself after `ms` of fake time, and waits for its end.
  VideoCaptureStatus RecordFor(int64_t ms, VideoCaptureSettings settings, int rate = 48000) {
    clock.afterMs(ms, [this] { service->requestStop(); });
    EXPECT_TRUE(service->startRecording(kTestWindow, rate, std::move(settings)));
    return WaitForEnd();
  }
  // Waits until the run has left Starting, Running and Stopping and its worker has ended.
  VideoCaptureStatus WaitForEnd() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const VideoCaptureStatus s = service->getStatus();
      if (s.state == 0 || s.state == 4 || s.state == 5) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the run did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    service->shutdown();  // joins the worker
    return service->getStatus();
  }

  ScopedTempDir temp_;
  ScopedEnv appdata_;
  FakeVideoClock clock;
  std::shared_ptr<FakeCaptureScript> script = std::make_shared<FakeCaptureScript>();
  std::shared_ptr<RecordedEncoderRun> run = std::make_shared<RecordedEncoderRun>();
  FakeEngine engine;
  bool engineOn = true;
  bool moduleWriter = false;  // runs to a file get the program's real MP4 writer, from its module
  // Run on the worker as the run opens its capture and its encoder (a slow start).
  std::function<void()> onOpenCapture;
  std::function<void()> onOpenEncoder;
  std::unique_ptr<VideoCaptureService> service;
};

}  // namespace tw::test
