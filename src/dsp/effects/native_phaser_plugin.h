#pragma once
// "native:phaser": the four-stage all-pass phaser (see PhaserCore).
#include "dsp/effects/native_effect.h"
#include "dsp/effects/phaser_core.h"

namespace tw {

class NativePhaserPlugin final : public NativeEffect {
 public:
  static const NativeEffectDescriptor& Descriptor();

  // UI thread. Defaults stored, smoothed values at the defaults, stages cleared.
  NativePhaserPlugin(PluginFactory* owner, int sampleRate, int blockSize);

  // False for infinite, NaN, zero or negative tempi; otherwise stores it (unused).
  bool setTempo(double bpm) override;

  // The signal path, for inspection in tests. Core thread (or between blocks).
  const PhaserCore& core() const { return core_; }

 protected:
  void processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                     int frames) override;
  void onParameterChanged_(int index) override;

 private:
  PhaserCore core_;
};

}  // namespace tw
