/*
 * Multiplies both channels by one factor that glides towards the value set by the gain parameter.
 * A parameter change converts decibels to a linear factor and stores it atomically; processing
 * loads it once at the start of a block, so a change made during a block waits for the next one.
 */
#include "dsp/effects/native_gain_plugin.h"

#include <algorithm>
#include <cmath>

namespace tw {
namespace {

std::atomic<uint64_t> gGainSerials{1};

constexpr NativeParamSpec kGainParams[] = {
    {"gain", -24.0, 24.0, 0.0, NativeParamKind::Double, NativeParamRounding::None},
};

constexpr NativeEffectDescriptor kGainDescriptor = {
    "native:gain", "Gain", "TW_NATIVE_GAIN_V1", nullptr, false, 1, kGainParams};

}  // namespace

const NativeEffectDescriptor& NativeGainPlugin::Descriptor() { return kGainDescriptor; }

NativeGainPlugin::NativeGainPlugin(PluginFactory* ownerHolder, int rateHz, int frames)
    : NativeEffect(ownerHolder, rateHz, frames, kGainDescriptor,
                   DrawNativeEffectSerial(gGainSerials)) {}

bool NativeGainPlugin::setTempo(double bpm) {
  if (!std::isfinite(bpm) || bpm <= 0.0) return false;
  tempo.store(bpm, std::memory_order_release);
  return true;
}

void NativeGainPlugin::onParameterChanged_(int) {
  // 0 dB gives 1, 20 dB gives 10 and the minimum of -24 dB about 0.063, so the lowest setting does
  // not mute.
  targetFactor_.store(std::pow(10.0, param(kGainDb) / 20.0), std::memory_order_release);
}

void NativeGainPlugin::processBlock_(const float* inL, const float* inR, float* outL,
                                     float* outR, int frames) {
  const double target = targetFactor_.load(std::memory_order_acquire);
  // A 10 ms time constant, 1/480 per sample at 48000 Hz; the floor on the rate avoids division by
  // zero.
  const double step = std::min(1.0, 1.0 / (std::max(rate(), 1.0) * 0.01));
  for (int n = 0; n < frames; ++n) {
    // One glide serves both channels, so the stereo balance holds while the gain moves.
    factorSmoothed_ += (target - factorSmoothed_) * step;
    const double xL = std::isfinite(inL[n]) ? inL[n] : 0.0;
    const double xR = std::isfinite(inR[n]) ? inR[n] : 0.0;
    const double yL = xL * factorSmoothed_;
    const double yR = xR * factorSmoothed_;
    outL[n] = static_cast<float>(std::isfinite(yL) ? yL : 0.0);
    outR[n] = static_cast<float>(std::isfinite(yR) ? yR : 0.0);
  }
}

}  // namespace tw
