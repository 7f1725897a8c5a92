#pragma once
// "native:compressor": a stereo-linked feed-forward peak compressor with a soft knee, make-up
// gain and a dry/wet mix.
#include <cstdint>

#include "dsp/effects/native_effect.h"

namespace tw {

class NativeCompressorPlugin final : public NativeEffect {
 public:
  enum Parameter {
    kThresholdDb = 0, kRatio, kAttackMs, kReleaseMs, kKneeDb, kMakeupDb, kMix, kParameterCount
  };

  static const NativeEffectDescriptor& Descriptor();

  // Gain reduction in dB for a level `overDb` above the threshold, with knee width `kneeDb`
  // and ratio `ratio` (the soft knee is quadratic across kneeDb around the threshold). Any thread.
  static double GainReductionDb(double overDb, double kneeDb, double ratio);

  // UI thread. Defaults: -18 dB, 3:1, 10 ms, 120 ms, 6 dB knee, 0 dB make-up, mix 1.
  NativeCompressorPlugin(PluginFactory* owner, int sampleRate, int blockSize);

  // False for infinite, NaN, zero or negative tempi; otherwise stores it (unused).
  bool setTempo(double bpm) override;

  // The detector envelope (linear peak level). Core thread.
  double envelope() const { return envelope_; }

 protected:
  void processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                     int frames) override;

 private:
  // Processing state, core thread only.
  double thresholdSmoothed_;
  double ratioSmoothed_;
  double kneeSmoothed_;
  double mixSmoothed_;
  double envelope_ = 0.0;
  double gainSmoothed_ = 1.0;
  double makeupSmoothed_ = 1.0;
};

}  // namespace tw
