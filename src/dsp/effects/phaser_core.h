#pragma once
// Stereo four-stage all-pass phaser with feedback. A sine LFO sweeps the all-pass frequency in
// octaves around a centre frequency; the right channel's LFO runs ahead by a settable phase.
#include <array>
#include <atomic>

namespace tw {

class PhaserCore {
 public:
  static constexpr int kParameterCount = 6;
  static constexpr int kStageCount = 4;
  enum Parameter { kRate = 0, kDepth, kCentreHz, kFeedback, kMix, kPhaseOffsetDegrees };

  struct ParameterRange {
    double minimum;
    double maximum;
    double defaultValue;
  };

  // Ranges and defaults by parameter index.
  static constexpr std::array<ParameterRange, kParameterCount> kRanges{{
    {0.05, 8.0, 0.35},
    {0.0, 1.0, 0.65},
    {200.0, 4000.0, 950.0},
    {-0.85, 0.85, 0.2},
    {0.0, 1.0, 0.5},
    {0.0, 180.0, 90.0},
}};

  // Stores the defaults (the smoothed values start there) for this sample rate.
  explicit PhaserCore(double sampleRate);

  // The range and default of a parameter; {0,0,0} for an index out of range.
  static ParameterRange rangeOf(int index);

  // Clamps and stores; false (nothing stored) for a bad index or a non-finite value. Any thread.
  bool setParameter(int index, double value);
  // The stored value, or 0.0 for a bad index. Any thread.
  double getParameter(int index) const;

  // Processes frames samples; inR may equal inL (mono). Non-finite input counts as 0. Any frame
  // count works. Audio thread.
  void process(const float* inL, const float* inR, float* outL, float* outR, int frames);

  // The all-pass frequency (Hz) and coefficient that channel 0/1 uses at the current LFO phase.
  // Audio thread (or a test between blocks).
  double currentFrequency(int channel) const;
  static double coefficientFor(double frequency, double sampleRate);
  // Largest chain input magnitude seen since construction. Audio thread (or a test between blocks).
  double peakChainInput() const { return peakChainInput_; }

 private:
  double sampleRate_;
  // Written by any thread; read once per block by the audio thread.
  std::array<std::atomic<double>, kParameterCount> params_;
  // Audio thread only.
  std::array<double, kParameterCount> smoothed_{};
  std::array<std::array<double, kStageCount>, 2> stages_{};
  std::array<double, 2> feedbackMemory_{};
  double lfoPhase_ = 0.0;
  double peakChainInput_ = 0.0;
};

}  // namespace tw
