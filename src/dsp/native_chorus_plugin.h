#pragma once
// "native:chorus": the modulated-delay chorus (see ModulatedDelayCore).
#include "dsp/modulated_delay_core.h"
#include "dsp/native_effect.h"

namespace tw {

class NativeChorusPlugin final : public NativeEffect {
 public:
  static const NativeEffectDescriptor& Descriptor();

  // UI thread. Defaults stored, smoothed values at the defaults, lines zeroed.
  NativeChorusPlugin(PluginFactory* owner, int sampleRate, int blockSize);

  // False for infinite, NaN, zero or negative tempi; otherwise stores it (unused).
  bool setTempo(double bpm) override;

  // The signal path, for inspection in tests. Core thread (or between blocks).
  const ModulatedDelayCore& core() const { return core_; }

 protected:
  void processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                     int frames) override;
  void onParameterChanged_(int index) override;

 private:
  ModulatedDelayCore core_;
};

}  // namespace tw
