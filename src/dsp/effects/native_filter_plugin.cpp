/*
 * Filters both channels with a two-integrator structure that yields low, band and high outputs at
 * once, blends them by weight and mixes the result with the input. Only the cutoff has a
 * precomputed coefficient, stored atomically when the parameter changes; mode, resonance and mix
 * are read from the parameters at the start of each block. The processing values glide per sample,
 * so a mode change is a crossfade between outputs rather than a jump.
 */
#include "dsp/effects/native_filter_plugin.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw {
namespace {

std::atomic<uint64_t> gFilterSerials{1};

constexpr NativeParamSpec kFilterParams[] = {
    {"mode", 0.0, 2.0, 0.0, NativeParamKind::Integer, NativeParamRounding::TowardZero},
    {"cutoff", 20.0, 20000.0, 3200.0, NativeParamKind::Float, NativeParamRounding::None},
    {"resonance", 0.0, 1.0, 0.35, NativeParamKind::Float, NativeParamRounding::None},
    {"mix", 0.0, 1.0, 1.0, NativeParamKind::Float, NativeParamRounding::None},
};

constexpr NativeEffectDescriptor kFilterDescriptor = {
    "native:filter", "Filter", "TW_NATIVE_FILTER_V1", nullptr, true, 4, kFilterParams};

// Inverse of a Q running from 0.5 to 12: resonance 0 gives 2, 0.35 gives about 0.22 and 1 gives
// about 0.083.
double DampingFor(double resonance) { return 1.0 / (resonance * 11.5 + 0.5); }

}  // namespace

const NativeEffectDescriptor& NativeFilterPlugin::Descriptor() { return kFilterDescriptor; }

NativeFilterPlugin::NativeFilterPlugin(PluginFactory* ownerHolder, int rateHz, int frames)
    : NativeEffect(ownerHolder, rateHz, frames, kFilterDescriptor,
                   DrawNativeEffectSerial(gFilterSerials)) {
  // A base constructor cannot dispatch to this class's overrides, so the cutoff is applied here to
  // get the rate limit and its coefficient. It must precede the copy into gSmoothed_.
  applyParameter_(kCutoffHz, 3200.0);
  gSmoothed_ = cutoffCoefficient_.load(std::memory_order_relaxed);
  kSmoothed_ = DampingFor(param(kResonance));
  mixSmoothed_ = param(kMix);
}

bool NativeFilterPlugin::setTempo(double bpm) {
  tempo.store(bpm, std::memory_order_release);
  return true;
}

double NativeFilterPlugin::clampParameter_(int index, double value) const {
  double v = NativeEffect::clampParameter_(index, value);
  // Holds the argument of tan at or below 0.45 pi, short of its pole at pi / 2, so g stays at
  // about 6.3 or less.
  if (index == kCutoffHz) v = std::min(v, 0.45 * rate());
  return v;
}

void NativeFilterPlugin::onParameterChanged_(int index) {
  if (index != kCutoffHz) return;
  // For 3200 Hz at 48000 Hz this is tan(0.209), about 0.213.
  const double g = rate() > 0.0 ? std::tan(std::numbers::pi * param(kCutoffHz) / rate()) : 0.0;
  cutoffCoefficient_.store(static_cast<float>(g), std::memory_order_release);
}

void NativeFilterPlugin::processBlock_(const float* inL, const float* inR, float* outL,
                                       float* outR, int frames) {
  const int mode = static_cast<int>(param(kMode));
  const double gTarget = cutoffCoefficient_.load(std::memory_order_acquire);
  const double kTarget = DampingFor(param(kResonance));
  const double mixTarget = param(kMix);
  // One weight is 1 and the others 0: mode 1 gives {0, 1, 0}. As the weights start with sum 1 and
  // share one step, the sum stays 1 during a crossfade.
  const double wTarget[3] = {mode == 0 ? 1.0 : 0.0, mode == 1 ? 1.0 : 0.0, mode == 2 ? 1.0 : 0.0};
  const double step = std::min(1.0, 1.0 / (rate() * 0.005));
  const float* in[2] = {inL, inR};
  float* out[2] = {outL, outR};

  for (int n = 0; n < frames; ++n) {
    gSmoothed_ += (gTarget - gSmoothed_) * step;
    kSmoothed_ += (kTarget - kSmoothed_) * step;
    mixSmoothed_ += (mixTarget - mixSmoothed_) * step;
    for (int w = 0; w < 3; ++w) weights_[w] += (wTarget[w] - weights_[w]) * step;

    const double g = gSmoothed_;
    const double k = kSmoothed_;
    // Solves the feedback loop within the current sample, without a delay. With g and k not
    // negative the denominator is at least 1.
    const double a1 = 1.0 / (1.0 + g * (g + k));
    const double a2 = g * a1;
    const double a3 = g * a2;
    for (int ch = 0; ch < 2; ++ch) {
      // A non-finite sample would stay in the integrators for good; it counts as silence.
      const float raw = in[ch][n];
      const double x = std::isfinite(raw) ? raw : 0.0;
      const double d = x - ic2_[ch];
      const double band = a1 * ic1_[ch] + a2 * d;
      const double low = ic2_[ch] + a2 * ic1_[ch] + a3 * d;
      // Trapezoidal update, twice the new output minus the old state. Both outputs are computed
      // first because each needs the old states.
      ic1_[ch] = 2.0 * band - ic1_[ch];
      ic2_[ch] = 2.0 * low - ic2_[ch];
      if (std::fabs(ic1_[ch]) < 1e-24) ic1_[ch] = 0.0;
      if (std::fabs(ic2_[ch]) < 1e-24) ic2_[ch] = 0.0;
      // The high output needs no state of its own, since x = low + k * band + high.
      const double high = x - k * band - low;
      const double wet = high * weights_[1] + low * weights_[0] + band * weights_[2];
      out[ch][n] = static_cast<float>(x + (wet - x) * mixSmoothed_);
    }
  }
}

}  // namespace tw
