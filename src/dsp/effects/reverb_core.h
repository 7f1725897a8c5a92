#pragma once
// Stereo feedback-delay-network reverb with three engines of 4, 8 and 16 delay lines mixed
// through a Hadamard matrix (the largest with cubic interpolation). Only the selected engine is
// fed; switching engines crossfades their outputs over the decay time so the old tail rings out.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace tw {

class ReverbCore {
 public:
  static constexpr int kParameterCount = 9;
  static constexpr int kMaxLines = 16;
  static constexpr int kEngineCount = 3;
  enum Parameter {
    kDecaySeconds = 0,
    kPreDelayMs,
    kSize,
    kDamping,
    kLowCutHz,
    kHighCutHz,
    kMix,
    kWidth,
    kEngine
  };

  struct ParameterRange {
    float minimum;
    float maximum;
    float defaultValue;
  };

  // Ranges and defaults by parameter index.
  static constexpr std::array<ParameterRange, kParameterCount> kRanges{{
    {0.2f, 30.0f, 2.8f},
    {0.0f, 180.0f, 18.0f},
    {0.0f, 1.0f, 0.55f},
    {0.0f, 1.0f, 0.4f},
    {20.0f, 1500.0f, 120.0f},
    {1000.0f, 20000.0f, 14000.0f},
    {0.0f, 1.0f, 0.3f},
    {0.0f, 2.0f, 1.0f},
    {0.0f, 2.0f, 1.0f},
}};

  // Sizes every line for this sample rate and computes the derived values for the defaults.
  // Allocates; construct off the audio thread.
  explicit ReverbCore(double sampleRate);

  // The range and default of a parameter; {0,0,0} for an index out of range.
  static ParameterRange rangeOf(int index);
  // Base delay of line i in seconds (0 for i outside 0..15).
  static float lineTime(int index);

  // Clamps (the engine selector is also rounded, halves away from zero), stores, and recomputes
  // the derived values when the decay, size, damping or a cut changed. False (nothing stored)
  // for a bad index or a non-finite value. Any thread.
  bool setParameter(int index, double value);
  // The stored 32-bit value widened to double, or 0.0 for a bad index. Any thread.
  double getParameter(int index) const;

  // Processes frames samples; inR may equal inL (mono). Non-finite input samples count as 0 so
  // that they never reach the network. Any frame count works. Audio thread.
  void process(const float* inL, const float* inR, float* outL, float* outR, int frames);

  // Inspection for tests (audio thread, or between blocks).
  int lineLength() const { return lineLength_; }
  int preDelayLength() const { return preDelayLength_; }
  float lineGain(int index) const;
  int currentEngine() const { return currentEngine_; }
  float engineGain(int engine) const;  // the gain the engine plays at on the next frame
  int crossfadeCounter() const { return crossfadeCounter_; }
  float smoothedPreDelaySamples() const { return smoothedPreDelay_; }
  float peakLineMagnitude() const;

 private:
  struct Engine {
    int lineCount = 4;
    std::array<std::vector<float>, kMaxLines> lines;
    std::array<float, kMaxLines> damping{};
    int writeIndex = 0;  // every line of an engine advances together
    int written = 0;
    std::array<std::vector<float>, 2> preDelay;
    int preWriteIndex = 0;
    int preWritten = 0;
    std::array<float, 2> low{};
    std::array<float, 2> band{};
  };

  struct Derived {
    std::array<float, kMaxLines> gains;
    float dampingPole;
    float highCutPole;
    float lowCutPole;
  };

  void recomputeDerived_();
  void resetEngine_(Engine& e);
  void runEngine_(Engine& e, const Derived& d, float inL, float inR, float& wetL, float& wetR);
  float crossfadeProgress_() const;

  double sampleRate_;
  float rate_;  // max(sample rate, 8000)
  int lineLength_ = 0;
  int preDelayLength_ = 0;
  // Written by any thread (page request, state restore); read once per block by the audio thread.
  std::array<std::atomic<float>, kParameterCount> params_;
  // Written by the thread that sets a parameter; read once per block by the audio thread.
  std::array<std::atomic<float>, kMaxLines> lineGains_;
  std::atomic<float> dampingPole_{0.0f};
  std::atomic<float> highCutPole_{0.0f};
  std::atomic<float> lowCutPole_{0.0f};

  // Audio thread only.
  std::array<Engine, kEngineCount> engines_;
  int currentEngine_ = 1;
  std::array<float, kEngineCount> currentGain_{0.0f, 1.0f, 0.0f};
  std::array<float, kEngineCount> targetGain_{0.0f, 1.0f, 0.0f};
  int crossfadeCounter_ = 0;
  int crossfadeLength_ = 1;
  float smoothedMix_ = 0.3f;
  float smoothedWidth_ = 1.0f;
  float smoothedPreDelay_ = 0.0f;
  float smoothedSize_ = 0.55f;
  float k10_ = 1.0f;
  float k50_ = 1.0f;
};

}  // namespace tw
