#pragma once
// The signal path shared by the chorus and the flanger: per channel a short delay line whose read
// position a sine LFO sweeps, with feedback and a dry/wet mix. The two effects differ only in
// their parameter ranges, defaults and depth factor.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace tw {

class ModulatedDelayCore {
 public:
  enum class Variant { Chorus, Flanger };

  static constexpr int kParameterCount = 6;
  enum Parameter { kRate = 0, kDepth, kBaseDelayMs, kFeedback, kMix, kPhaseOffsetDegrees };

  struct ParameterRange {
    double minimum;
    double maximum;
    double defaultValue;
  };

  // Ranges and defaults by parameter index.
  static constexpr std::array<ParameterRange, kParameterCount> kChorusRanges{{
      {0.05, 5.0, 0.65},
      {0.0, 1.0, 0.6},
      {5.0, 30.0, 14.0},
      {-0.6, 0.6, 0.1},
      {0.0, 1.0, 0.45},
      {0.0, 180.0, 90.0}}};

  static constexpr std::array<ParameterRange, kParameterCount> kFlangerRanges{{
      {0.02, 10.0, 0.3},
      {0.0, 1.0, 0.65},
      {0.2, 12.0, 2.5},
      {-0.9, 0.9, 0.35},
      {0.0, 1.0, 0.5},
      {0.0, 180.0, 90.0}}};

  // Sets up the lines for this sample rate and stores the variant's defaults; the smoothed
  // values start at the defaults. Allocates; construct off the audio thread.
  ModulatedDelayCore(Variant variant, double sampleRate);

  // The range and default of a parameter of a variant; {0,0,0} for an index out of range.
  static ParameterRange rangeOf(Variant variant, int index);
  // 0.4 for the chorus, 0.85 for the flanger.
  static double depthFactorOf(Variant variant);

  // Clamps the value into the parameter's range and stores it; false (nothing stored) for an
  // index out of range or a non-finite value. Any thread.
  bool setParameter(int index, double value);
  // The stored value, or 0.0 for an index out of range. Any thread.
  double getParameter(int index) const;

  // Processes frames samples; inR may equal inL (mono). Non-finite input samples count as 0.
  // Any frame count works (nothing here depends on a block size). Audio thread.
  void process(const float* inL, const float* inR, float* outL, float* outR, int frames);

  // Length of each delay line in samples: max(rate, 1000) / 10 + 4.
  int lineLength() const { return lineLength_; }
  // Delay in samples that channel (0 left, 1 right) reads at the current LFO phase with the
  // current smoothed values. Audio thread (or a test between blocks).
  double currentDelaySamples(int channel) const;
  // Largest magnitude held in either delay line. Test helper, not for the audio thread.
  float peakLineMagnitude() const;

 private:
  Variant variant_;
  double sampleRate_;
  double depthFactor_;
  // Written by any thread (page request, state restore); read once per block by the audio thread.
  std::array<std::atomic<double>, kParameterCount> params_;
  // Audio thread only.
  std::array<double, kParameterCount> smoothed_{};
  int lineLength_ = 0;
  std::vector<float> lineL_;
  std::vector<float> lineR_;
  uint64_t writeIndex_ = 0;
  double lfoPhase_ = 0.0;
};

}  // namespace tw
