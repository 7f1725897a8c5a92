#pragma once
// "native:gain": a smoothed gain stage.
#include <atomic>
#include <cstdint>

#include "dsp/effects/native_effect.h"

namespace tw {

class NativeGainPlugin final : public NativeEffect {
 public:
  enum Parameter { kGainDb = 0, kParameterCount };

  static const NativeEffectDescriptor& Descriptor();

  // UI thread. Default 0 dB; the smoothed factor starts at 1.
  NativeGainPlugin(PluginFactory* owner, int sampleRate, int blockSize);

  // False for infinite, NaN, zero or negative tempi; otherwise stores it (unused).
  bool setTempo(double bpm) override;

 protected:
  void processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                     int frames) override;
  void onParameterChanged_(int index) override;

 private:
  // Written by parameter writers, read once per block.
  std::atomic<double> targetFactor_{1.0};
  // Core thread only.
  double factorSmoothed_ = 1.0;
};

}  // namespace tw
