#pragma once
// "native:reverb": the three-engine feedback-delay-network reverb (see ReverbCore).
#include "dsp/effects/native_effect.h"
#include "dsp/effects/reverb_core.h"

namespace tw {

class NativeReverbPlugin final : public NativeEffect {
 public:
  static const NativeEffectDescriptor& Descriptor();

  // UI thread. Allocates the three engines' lines; engine 1 active.
  NativeReverbPlugin(PluginFactory* owner, int sampleRate, int blockSize);

  // Stores any tempo (unused) and returns true.
  bool setTempo(double bpm) override;

  // The signal path, for inspection in tests. Core thread (or between blocks).
  const ReverbCore& core() const { return core_; }

 protected:
  void processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                     int frames) override;
  void onParameterChanged_(int index) override;

 private:
  ReverbCore core_;
};

}  // namespace tw
