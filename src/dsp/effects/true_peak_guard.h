#pragma once
// Keeps the mastering output's inter-sample peaks under the ceiling: it estimates the 4x
// interpolated peaks of each frame, derives the largest safe gain, and applies the sliding
// minimum of that gain (with a 64-sample ramp) to the input delayed by 69 frames.
#include <array>
#include <cstdint>

namespace tw {

class TruePeakGuard {
 public:
  static constexpr int kDelayFrames = 69;

  struct Output {
    double left;
    double right;
    double gain;
  };

  TruePeakGuard();

  // Clears history, delay ring and queue; gain 1. Audio thread.
  void reset();
  // One frame: returns the frame 69 frames old times the guard gain, and that gain. Audio thread.
  Output process(double left, double right, double ceiling, double releaseStep);

 private:
  static constexpr int kHistory = 12;
  static constexpr int kRing = 70;
  static constexpr int kWindow = 65;

  struct Entry {
    int64_t time;
    double value;
  };

  std::array<std::array<double, kHistory>, 2> history_{};
  int historyIndex_ = 0;  // slot of the newest frame
  std::array<std::array<double, 2>, kRing> ring_{};
  int ringIndex_ = 0;
  std::array<Entry, kWindow + 1> queue_{};
  int queueFront_ = 0;
  int queueSize_ = 0;
  int64_t now_ = 0;
  double gain_ = 1.0;
};

}  // namespace tw
