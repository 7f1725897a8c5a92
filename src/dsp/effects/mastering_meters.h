#pragma once
// The mastering effect's output meters: sample peak, RMS, true peak (4x interpolation), the
// deepest recent compressor and limiter gains, and momentary, short-term and gated integrated
// loudness (K-weighted, 400 ms blocks every 100 ms, absolute gate -70 LUFS, relative gate -10 LU).
// The audio thread feeds frames and publishes once per block; any thread reads the published set.
#include <array>
#include <atomic>
#include <cstdint>

namespace tw {

class MasteringMeters {
 public:
  static constexpr float kNoLoudness = -200.0f;
  static constexpr int kRingBlocks = 30;
  static constexpr int kHistogramBins = 1000;

  // One consistent copy of the published values.
  struct Snapshot {
    float peak = 0.0f;
    float rms = 0.0f;
    float truePeak = 0.0f;
    float compressorGain = 1.0f;
    float limiterGain = 1.0f;
    float momentaryLufs = kNoLoudness;
    float shortTermLufs = kNoLoudness;
    float integratedLufs = kNoLoudness;
    uint64_t sequence = 0;
  };

  // Designs the K-weighting filters for this rate (only at 8000 Hz and above; below, the
  // loudness values stay at -200).
  explicit MasteringMeters(double sampleRate);

  // Measures one output frame with the compressor and limiter gains applied to it. Audio thread.
  void processFrame(double left, double right, double compressorGain, double limiterGain);
  // Publishes the values measured so far and advances `sequence`. Audio thread, once per block.
  void publish();

  // Clears the K-weighting, the 100 ms blocks, momentary and short-term loudness and the true
  // peak; the integrated measurement carries on. Audio thread.
  void resetShortTerm();
  // Everything of resetShortTerm plus the gating histogram and the integrated value. Audio thread.
  void resetLoudness();

  // Asks for a full loudness reset at the start of the next block. Any thread.
  void requestLoudnessReset() { loudnessResetRequested_.store(true, std::memory_order_release); }
  bool isLoudnessResetRequested() const {
    return loudnessResetRequested_.load(std::memory_order_acquire);
  }
  // Takes and clears the request in one step. Audio thread.
  bool takeLoudnessResetRequest() {
    return loudnessResetRequested_.exchange(false, std::memory_order_acq_rel);
  }

  // Copies the published values; retries while a publish overlaps the copy. Any thread.
  Snapshot read() const;

  bool loudnessEnabled() const { return enabled_; }
  int subBlockLength() const { return subBlockLength_; }

 private:
  struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double s1 = 0.0, s2 = 0.0;
    double run(double x);
  };

  void closeSubBlock_();

  double sampleRate_;
  double holdDecay_;        // Q: e per 250 ms
  double meanSquareStep_;   // 300 ms averaging
  bool enabled_ = false;
  int subBlockLength_ = 1;

  // Audio thread only.
  double peakHold_ = 0.0;
  double meanSquare_ = 0.0;
  double compressorHold_ = 0.0;
  double limiterHold_ = 0.0;
  double truePeakHold_ = 0.0;
  std::array<std::array<double, 12>, 2> history_{};
  int historyIndex_ = 0;
  std::array<std::array<Biquad, 2>, 2> kWeighting_{};  // [channel][stage]
  double accumulator_ = 0.0;
  int accumulated_ = 0;
  std::array<double, kRingBlocks> ring_{};
  int ringIndex_ = 0;
  int ringFill_ = 0;
  float momentary_ = kNoLoudness;
  float shortTerm_ = kNoLoudness;
  float integrated_ = kNoLoudness;
  std::array<double, kHistogramBins> binEnergy_{};
  std::array<uint64_t, kHistogramBins> binCount_{};
  double totalEnergy_ = 0.0;
  uint64_t totalCount_ = 0;

  // Written by the audio thread in publish(); read by any thread through read().
  std::atomic<float> peak_{0.0f};
  std::atomic<float> rms_{0.0f};
  std::atomic<float> truePeak_{0.0f};
  std::atomic<float> compressorGain_{1.0f};
  std::atomic<float> limiterGain_{1.0f};
  std::atomic<float> momentaryLufs_{kNoLoudness};
  std::atomic<float> shortTermLufs_{kNoLoudness};
  std::atomic<float> integratedLufs_{kNoLoudness};
  std::atomic<uint64_t> sequence_{0};
  // Odd while publish() writes the values, so read() can tell a torn copy (a seqlock).
  std::atomic<uint64_t> writeGuard_{0};
  // Set by any thread, cleared by the audio thread.
  std::atomic<bool> loudnessResetRequested_{false};
};

}  // namespace tw
