#pragma once
// "native:chorus" and "native:flanger": one effect class on the modulated delay core (see
// ModulatedDelayCore), made into either effect by its kind: the descriptor (id, name, magic
// line, parameter table with its defaults), the core's variant and the effect's own serials.
// `NativeChorusPlugin` and `NativeFlangerPlugin` are its two forms.
#include <atomic>
#include <cstdint>

#include "dsp/effects/modulated_delay_core.h"
#include "dsp/effects/native_effect.h"

namespace tw {

class NativeModulatedDelayPlugin : public NativeEffect {
 public:
  struct Kind {
    const NativeEffectDescriptor& descriptor;
    ModulatedDelayCore::Variant variant;
    std::atomic<uint64_t>& serials;  // this effect's own counter, starting at 1
  };

  static const Kind& Chorus();
  static const Kind& Flanger();

  // UI thread. Defaults stored, smoothed values at the defaults, lines zeroed.
  NativeModulatedDelayPlugin(PluginFactory* owner, int sampleRate, int blockSize, const Kind& kind);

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

class NativeChorusPlugin final : public NativeModulatedDelayPlugin {
 public:
  NativeChorusPlugin(PluginFactory* owner, int sampleRate, int blockSize)
      : NativeModulatedDelayPlugin(owner, sampleRate, blockSize, Chorus()) {}
};

class NativeFlangerPlugin final : public NativeModulatedDelayPlugin {
 public:
  NativeFlangerPlugin(PluginFactory* owner, int sampleRate, int blockSize)
      : NativeModulatedDelayPlugin(owner, sampleRate, blockSize, Flanger()) {}
};

}  // namespace tw
