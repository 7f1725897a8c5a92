#pragma once
// The mastering chain: a stereo-linked compressor with make-up gain, a soft clipper (2x or 4x
// oversampled with lookahead), a lookahead brick-wall limiter against a ceiling and, with
// lookahead on, a true-peak guard; its output feeds MasteringMeters. A change of lookahead mode
// fills a second lane and crossfades to it instead of switching abruptly.
#include <array>
#include <atomic>
#include <cstdint>

#include "dsp/effects/mastering_lookahead_lane.h"
#include "dsp/effects/mastering_meters.h"
#include "dsp/effects/true_peak_guard.h"

namespace tw {

class MasteringCore {
 public:
  static constexpr int kParameterCount = 11;
  enum Parameter {
    kThresholdDb = 0,
    kRatio,
    kAttackMs,
    kReleaseMs,
    kKneeDb,
    kAmount,
    kMakeupDb,
    kClipperAmount,
    kCeilingDb,
    kLimiterReleaseMs,
    kLookaheadMode
  };

  struct ParameterRange {
    double minimum;
    double maximum;
    double defaultValue;
  };

  // Ranges and defaults by parameter index.
  static constexpr std::array<ParameterRange, kParameterCount> kRanges{{
    {-48.0, 0.0, -12.0},
    {1.0, 10.0, 2.0},
    {0.1, 100.0, 20.0},
    {10.0, 1000.0, 150.0},
    {0.0, 18.0, 6.0},
    {0.0, 1.0, 1.0},
    {-12.0, 24.0, 0.0},
    {0.0, 1.0, 0.0},
    {-12.0, 0.0, -1.0},
    {10.0, 1000.0, 80.0},
    {0.0, 2.0, 0.0},
}};

  // Sizes the lanes for this rate and stores the defaults. Allocates; construct off the audio
  // thread.
  explicit MasteringCore(double sampleRate);

  static ParameterRange rangeOf(int index);
  // True when value is 0, 1 or 2 exactly (the only lookahead modes).
  static bool isValidLookaheadMode(double value);
  // Latency in samples of a lookahead mode at a rate: 0; (rate + 500) / 1000 + 101;
  // (5 rate + 500) / 1000 + 101 (integer arithmetic).
  static int64_t latencyFor(int mode, int64_t sampleRate);

  // Clamps and stores. False (nothing stored) for a bad index, a non-finite value, or a
  // lookahead mode other than 0, 1 or 2. Takes effect at the next block. Any thread.
  bool setParameter(int index, double value);
  // The stored value, or 0.0 for a bad index. Any thread.
  double getParameter(int index) const;

  // Latency of the stored lookahead mode. Any thread.
  int64_t latencySamples() const;
  // -1 before the first block, while a lane switch runs and after markLatencyUnknown; else the
  // latency of the current lane. Any thread.
  int64_t reportedLatency() const { return reportedLatency_.load(std::memory_order_acquire); }
  // Marks the reported latency unknown (a block the host could not process). Audio thread.
  void markLatencyUnknown() { reportedLatency_.store(-1, std::memory_order_release); }

  // Asks for a state reset (lanes, limiter window, guard, short-term loudness) at the start of
  // the next block. Any thread.
  void requestReset() { resetRequested_.store(true, std::memory_order_release); }
  bool isResetRequested() const { return resetRequested_.load(std::memory_order_acquire); }

  // Processes frames samples and publishes the meters once. inR may equal inL (mono);
  // non-finite input counts as 0 and inputs are limited to +-64. Audio thread.
  void process(const float* inL, const float* inR, float* outL, float* outR, int frames);

  MasteringMeters& meters() { return meters_; }
  const MasteringMeters& meters() const { return meters_; }

  // Inspection for tests (audio thread, or between blocks).
  bool isSwitchingLanes() const { return crossfadeLength_ > 0; }
  int currentLaneMode() const { return lanes_[currentLane_].mode(); }
  double limiterGain() const { return limiterGain_; }
  double smoothedCeiling() const { return smoothedCeiling_; }
  // The ceiling a dB value gives: the 32-bit float next below 10^(dB/20), toward 0.
  static double linearCeilingFor(double ceilingDb);

 private:
  void resetState_(int mode);

  double sampleRate_;
  int64_t rateInteger_;
  // Written by any thread; read once per block by the audio thread.
  std::array<std::atomic<double>, kParameterCount> params_;
  std::atomic<bool> resetRequested_{false};
  std::atomic<int64_t> reportedLatency_{-1};

  // Audio thread only.
  bool initialised_ = false;
  double smoothedThreshold_;
  double smoothedRatio_;
  double smoothedKnee_;
  double smoothedAmount_;
  double smoothedClipper_;
  double smoothedMakeup_ = 1.0;
  double smoothedCeiling_;
  double compressorGain_ = 1.0;
  double limiterGain_ = 1.0;
  std::array<MasteringLookaheadLane, 2> lanes_;
  int currentLane_ = 0;
  int waitCounter_ = 0;
  int crossfadePosition_ = 0;
  int crossfadeLength_ = 0;
  int windowLength_ = 0;
  int windowCounter_ = 0;
  double runningPeak_ = 0.0;
  double heldPeak_ = 0.0;
  double windowAttackStep_ = 1.0;
  TruePeakGuard guard_;
  bool guardReady_ = false;
  MasteringMeters meters_;
};

}  // namespace tw
