#pragma once
// "native:filter": a resonant stereo state-variable filter (trapezoidal integrators) with
// low-pass, high-pass and band-pass outputs blended by gliding mode weights, and a dry/wet mix.
#include <atomic>
#include <cstdint>

#include "dsp/effects/native_effect.h"

namespace tw {

class NativeFilterPlugin final : public NativeEffect {
 public:
  enum Parameter { kMode = 0, kCutoffHz, kResonance, kMix, kParameterCount };

  static const NativeEffectDescriptor& Descriptor();

  // UI thread. Defaults: low-pass, 3200 Hz (lowered to 0.45 x sample rate when above it),
  // resonance 0.35, mix 1; smoothed values start at their targets.
  NativeFilterPlugin(PluginFactory* owner, int sampleRate, int blockSize);

  // Stores any tempo (unused) and returns true.
  bool setTempo(double bpm) override;

  // The current cutoff coefficient g = tan(pi x cutoff / sample rate). Any thread.
  float cutoffCoefficient() const { return cutoffCoefficient_.load(std::memory_order_acquire); }

 protected:
  void processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                     int frames) override;
  double clampParameter_(int index, double value) const override;
  void onParameterChanged_(int index) override;

 private:
  // Written by parameter writers, read once per block by processing.
  std::atomic<float> cutoffCoefficient_{0.0f};
  // Processing state, core thread only.
  double gSmoothed_ = 0.0;
  double kSmoothed_ = 0.0;
  double mixSmoothed_ = 1.0;
  double weights_[3] = {1.0, 0.0, 0.0};  // low-pass, high-pass, band-pass
  double ic1_[2] = {0.0, 0.0};
  double ic2_[2] = {0.0, 0.0};
};

}  // namespace tw
