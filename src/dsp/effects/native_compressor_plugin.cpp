/*
 * Derives one gain from the louder input channel and applies it to both sides, so the stereo image
 * does not shift. Each block reads the parameters once and turns them into targets and
 * coefficients. Each sample then moves the smoothed values towards those targets, updates the
 * envelope, gets the reduction from GainReductionDb and blends wet with dry. The smoothed values
 * and the envelope carry over from block to block.
 */
#include "dsp/effects/native_compressor_plugin.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tw {
namespace {

std::atomic<uint64_t> gCompressorSerials{1};

// Rows follow the Parameter enum, because param() and the lines of the state text both go by
// index; a moved row would change what saved files mean.
constexpr NativeParamSpec kCompressorParams[] = {
    {"threshold", -60.0, 0.0, -18.0, NativeParamKind::Double, NativeParamRounding::None},
    {"ratio", 1.0, 20.0, 3.0, NativeParamKind::Double, NativeParamRounding::None},
    {"attack", 0.1, 100.0, 10.0, NativeParamKind::Double, NativeParamRounding::None},
    {"release", 10.0, 1000.0, 120.0, NativeParamKind::Double, NativeParamRounding::None},
    {"knee", 0.0, 24.0, 6.0, NativeParamKind::Double, NativeParamRounding::None},
    {"makeup", -12.0, 24.0, 0.0, NativeParamKind::Double, NativeParamRounding::None},
    {"mix", 0.0, 1.0, 1.0, NativeParamKind::Double, NativeParamRounding::None},
};

constexpr NativeEffectDescriptor kCompressorDescriptor = {
    "native:compressor", "Compressor", "TW_NATIVE_COMPRESSOR_V1", nullptr, true, 7,
    kCompressorParams};

}  // namespace

const NativeEffectDescriptor& NativeCompressorPlugin::Descriptor() { return kCompressorDescriptor; }

double NativeCompressorPlugin::GainReductionDb(double over, double knee, double ratio) {
  const double slope = 1.0 - 1.0 / ratio;
  // The lower bound on knee keeps the division below away from zero; a narrower knee uses the
  // straight line alone.
  if (knee > 1e-6 && over > -knee / 2.0 && over < knee / 2.0) {
    // t runs from 0 to knee, so the curve meets slope * knee / 2 at the upper edge, where the
    // straight line takes over. With over 0, knee 6 and ratio 3, t is 3 and the result is 2/3 * 9
    // / 12 = 0.5 dB.
    const double t = over + knee / 2.0;
    return slope * t * t / (2.0 * knee);
  }
  if (over >= knee / 2.0) return slope * over;
  return 0.0;
}

NativeCompressorPlugin::NativeCompressorPlugin(PluginFactory* ownerHolder, int rateHz, int frames)
    : NativeEffect(ownerHolder, rateHz, frames, kCompressorDescriptor,
                   DrawNativeEffectSerial(gCompressorSerials)),
      thresholdSmoothed_(param(kThresholdDb)),
      ratioSmoothed_(param(kRatio)),
      kneeSmoothed_(param(kKneeDb)),
      mixSmoothed_(param(kMix)) {}

bool NativeCompressorPlugin::setTempo(double bpm) {
  if (!std::isfinite(bpm) || bpm <= 0.0) return false;
  tempo.store(bpm, std::memory_order_release);
  return true;
}

void NativeCompressorPlugin::processBlock_(const float* inL, const float* inR, float* outL,
                                           float* outR, int frames) {
  const double sr = rate();
  // A glide with a 10 ms time constant: 1/480 per sample at 48000 Hz. The cap at 1 stops very low
  // rates from overshooting the target.
  const double step = std::min(1.0, 1.0 / (sr * 0.01));
  const double attack = std::exp(-1000.0 / (sr * param(kAttackMs)));
  const double release = std::exp(-1000.0 / (sr * param(kReleaseMs)));
  const double makeupTarget = std::pow(10.0, param(kMakeupDb) / 20.0);
  const double thresholdTarget = param(kThresholdDb);
  const double ratioTarget = param(kRatio);
  const double kneeTarget = param(kKneeDb);
  const double mixTarget = param(kMix);

  for (int n = 0; n < frames; ++n) {
    thresholdSmoothed_ += (thresholdTarget - thresholdSmoothed_) * step;
    ratioSmoothed_ += (ratioTarget - ratioSmoothed_) * step;
    kneeSmoothed_ += (kneeTarget - kneeSmoothed_) * step;
    mixSmoothed_ += (mixTarget - mixSmoothed_) * step;

    const double xL = std::isfinite(inL[n]) ? inL[n] : 0.0;
    const double xR = std::isfinite(inR[n]) ? inR[n] : 0.0;
    const double peak = std::max(std::fabs(xL), std::fabs(xR));
    const double c = envelope_ < peak ? attack : release;
    envelope_ = (1.0 - c) * peak + c * envelope_;
    // A non-finite envelope would feed itself forever, and a tiny one would decay into slow
    // denormal numbers.
    if (!std::isfinite(envelope_) || envelope_ < 1e-24) envelope_ = 0.0;

    // The floor of 1e-12 (-240 dB) keeps log10 away from zero during silence.
    const double over = 20.0 * std::log10(std::max(envelope_, 1e-12)) - thresholdSmoothed_;
    const double reduction = GainReductionDb(over, kneeSmoothed_, ratioSmoothed_);
    const double gainTarget = std::pow(10.0, -reduction / 20.0);
    gainSmoothed_ += (gainTarget - gainSmoothed_) * step;
    makeupSmoothed_ += (makeupTarget - makeupSmoothed_) * step;

    // Make-up is part of the wet path only, so at mix 0 it has no effect.
    const double wet = gainSmoothed_ * makeupSmoothed_ * mixSmoothed_;
    const double dry = 1.0 - mixSmoothed_;
    double yL = xL * wet + dry * xL;
    double yR = xR * wet + dry * xR;
    yL = std::isfinite(yL) ? std::clamp(yL, -32.0, 32.0) : 0.0;
    yR = std::isfinite(yR) ? std::clamp(yR, -32.0, 32.0) : 0.0;
    outL[n] = static_cast<float>(yL);
    outR[n] = static_cast<float>(yR);
  }
}

}  // namespace tw
