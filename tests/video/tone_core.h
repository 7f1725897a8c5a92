#pragma once
// A thread standing in for the core: pushes 512-frame blocks of a 440 Hz tone to the video
// service at the pace the engine renders them, until it is destroyed.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "video/video_capture_service.h"

namespace tw::test {

class ToneCore {
 public:
  ToneCore(VideoCaptureService& service, unsigned rate) : thread_([this, &service, rate] { run_(service, rate); }) {}
  ~ToneCore() {
    running_ = false;
    thread_.join();
  }
  ToneCore(const ToneCore&) = delete;
  ToneCore& operator=(const ToneCore&) = delete;

 private:
  void run_(VideoCaptureService& service, unsigned rate) {
    std::vector<float> left(512), right(512);
    uint64_t frame = 0;
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      for (size_t i = 0; i < 512; ++i, ++frame) {
        left[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / rate));
        right[i] = left[i];
      }
      service.pushMasterAudio(left.data(), right.data(), 512, rate);
      next += std::chrono::microseconds(512LL * 1000000 / rate);
      std::this_thread::sleep_until(next);
    }
  }
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace tw::test
