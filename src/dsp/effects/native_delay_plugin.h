#pragma once
// "native:delay": a stereo delay of up to about ten seconds with two lines, times in
// milliseconds or as tempo-synced note values, linked / ping-pong / independent modes, a
// band-limited feedback path, wet width and a dry/wet mix. A time change crossfades over 2048
// samples from the old tap to the new one.
#include <atomic>
#include <cstdint>
#include <vector>

#include "dsp/effects/native_effect.h"

namespace tw {

class NativeDelayPlugin final : public NativeEffect {
 public:
  enum Parameter {
    kMode = 0, kSync, kLeftTime, kRightTime, kFeedback, kMix, kWidth, kLowCutHz, kHighCutHz,
    kParameterCount
  };
  static constexpr int kCrossfadeSamples = 2048;

  static const NativeEffectDescriptor& Descriptor();

  // UI thread. Allocates the two delay lines (ceil(10 x max(rate, 8000)) + 4 samples each).
  NativeDelayPlugin(PluginFactory* owner, int sampleRate, int blockSize);

  // False for infinite, NaN, zero or negative tempi; otherwise stores the tempo clamped to
  // 40..400 as the delay's own tempo (the base `tempo` is not touched). Core thread.
  bool setTempo(double bpm) override;
  // The delay's own tempo. Any thread.
  double getTempo() override;

  // Delay length in samples for a stored time (ms, or a note index 0..17 when synced) at a
  // tempo, kept within 1..(line length - 3). Any thread.
  float delaySamples(double value, bool synced, float tempoBpm) const;
  float delaySampleRate() const { return delaySampleRate_; }
  std::size_t lineLength() const { return lineLength_; }
  // Largest magnitude ever stored in either delay line. Core thread (tests).
  float maxLineMagnitude() const;

 protected:
  void processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                     int frames) override;
  void applyParameter_(int index, double value) override;

 private:
  struct Side {
    float current = 0.0f;
    float previous = 0.0f;
    int32_t counter = 0;
    bool initialised = false;
    float low = 0.0f;
    float band = 0.0f;
  };

  void recomputeFeedbackFilter_();
  float readTap_(const std::vector<float>& line, float delay) const;

  const float delaySampleRate_;
  const std::size_t lineLength_;
  // Written by setTempo (core thread), read by processing and parameter writers.
  std::atomic<float> ownTempo_{120.0f};
  // Written by parameter writers, read once per block.
  std::atomic<float> lowCutCoefficient_{0.0f};
  std::atomic<float> highCutCoefficient_{0.0f};
  // Processing state, core thread only.
  std::vector<float> lines_[2];
  std::size_t writeIndex_ = 0;
  Side sides_[2];
  float mixSmoothed_ = 0.3f;
  float feedbackSmoothed_ = 0.4f;
  float widthSmoothed_ = 1.0f;
  float pingPongSmoothed_ = 0.0f;
  float lowCutSmoothed_ = 0.01f;
  float highCutSmoothed_ = 0.5f;
};

}  // namespace tw
