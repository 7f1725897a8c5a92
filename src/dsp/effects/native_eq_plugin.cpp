/*
 * Runs stereo audio through three biquads in series and an output gain. A parameter change is
 * either designed into normalised coefficients and written to its band's mailbox, or turned into a
 * linear gain target. Each block picks these up once at its start and moves its own running values
 * towards them sample by sample. The constructor publishes the defaults and reads them straight
 * back, so the first block starts at its targets instead of fading in from all-zero coefficients.
 */
#include "dsp/effects/native_eq_plugin.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw {
namespace {

std::atomic<uint64_t> gEqSerials{1};

constexpr NativeParamSpec kEqParams[] = {
    {"lowFreq", 20.0, 800.0, 120.0, NativeParamKind::Double, NativeParamRounding::None},
    {"lowGain", -18.0, 18.0, 0.0, NativeParamKind::Double, NativeParamRounding::None},
    {"peakFreq", 60.0, 12000.0, 1100.0, NativeParamKind::Double, NativeParamRounding::None},
    {"peakGain", -18.0, 18.0, 0.0, NativeParamKind::Double, NativeParamRounding::None},
    {"peakQ", 0.3, 8.0, 1.0, NativeParamKind::Double, NativeParamRounding::None},
    {"highFreq", 1000.0, 20000.0, 7000.0, NativeParamKind::Double, NativeParamRounding::None},
    {"highGain", -18.0, 18.0, 0.0, NativeParamKind::Double, NativeParamRounding::None},
    {"outputGain", -18.0, 18.0, 0.0, NativeParamKind::Double, NativeParamRounding::None},
};

constexpr NativeEffectDescriptor kEqDescriptor = {
    "native:eq", "EQ", "TW_NATIVE_EQ_V1", nullptr, true, 8, kEqParams};

// Relies on the enum order: 0 and 1 belong to the low shelf, 2 to 4 to the peak, the rest to the
// high shelf. Output gain would also come out as band 2, so the caller must handle it first.
int BandOfParameter(int index) {
  if (index <= NativeEqPlugin::kLowGainDb) return 0;
  if (index <= NativeEqPlugin::kPeakQ) return 1;
  return 2;
}

}  // namespace

const NativeEffectDescriptor& NativeEqPlugin::Descriptor() { return kEqDescriptor; }

BiquadCoefficients NativeEqPlugin::DesignBand(int band, double frequencyHz, double gainDb,
                                              double q, double sampleRate) {
  const double sr = std::max(sampleRate, 1000.0);
  // Keeps w0 at or below 0.9 pi, so sin(w0) and alpha stay positive. The floor of 1000 on the rate
  // puts the upper bound at 450 or more, above the lower bound as std::clamp requires.
  const double f0 = std::clamp(frequencyHz, 20.0, 0.45 * sr);
  // The square root of the linear gain, hence 40 rather than 20. At the peak's centre the response
  // is A / (1 / A) = A squared: for 12 dB, A is about 1.995 and the gain about 3.98.
  const double A = std::pow(10.0, gainDb / 40.0);
  const double w0 = 2.0 * std::numbers::pi * f0 / sr;
  const double cw = std::cos(w0);
  const double sw = std::sin(w0);
  double b0, b1, b2, a0, a1, a2;
  if (band == 1) {
    const double alpha = sw / (2.0 * q);
    b0 = 1.0 + alpha * A;
    b1 = -2.0 * cw;
    b2 = 1.0 - alpha * A;
    a0 = 1.0 + alpha / A;
    a1 = -2.0 * cw;
    a2 = 1.0 - alpha / A;
  } else {
    // The shelves ignore q; this equals the peak's formula with q fixed at 1 / sqrt(2).
    const double alpha = sw / std::numbers::sqrt2;
    const double twoSqrtAAlpha = 2.0 * std::sqrt(A) * alpha;
    if (band == 0) {
      b0 = A * ((A + 1.0) - (A - 1.0) * cw + twoSqrtAAlpha);
      b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * cw);
      b2 = A * ((A + 1.0) - (A - 1.0) * cw - twoSqrtAAlpha);
      a0 = (A + 1.0) + (A - 1.0) * cw + twoSqrtAAlpha;
      a1 = -2.0 * ((A - 1.0) + (A + 1.0) * cw);
      a2 = (A + 1.0) + (A - 1.0) * cw - twoSqrtAAlpha;
    } else {
      b0 = A * ((A + 1.0) + (A - 1.0) * cw + twoSqrtAAlpha);
      b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cw);
      b2 = A * ((A + 1.0) + (A - 1.0) * cw - twoSqrtAAlpha);
      a0 = (A + 1.0) - (A - 1.0) * cw + twoSqrtAAlpha;
      a1 = 2.0 * ((A - 1.0) - (A + 1.0) * cw);
      a2 = (A + 1.0) - (A - 1.0) * cw - twoSqrtAAlpha;
    }
  }
  // At 0 dB, A is 1 and numerator and denominator coincide, so b0 = 1, b1 = a1 and b2 = a2, and
  // the band passes its input unchanged.
  return BiquadCoefficients{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

NativeEqPlugin::NativeEqPlugin(PluginFactory* ownerHolder, int rateHz, int frames)
    : NativeEffect(ownerHolder, rateHz, frames, kEqDescriptor, DrawNativeEffectSerial(gEqSerials)) {
  for (int band = 0; band < kBandCount; ++band) {
    publishBand_(band);
    BiquadCoefficients c;
    readPublishedBand(band, c);
    active_[band] = {c.b0, c.b1, c.b2, c.a1, c.a2};
  }
  outputGainTarget_.store(std::pow(10.0, param(kOutputGainDb) / 20.0), std::memory_order_relaxed);
  outputGain_ = outputGainTarget_.load(std::memory_order_relaxed);
}

bool NativeEqPlugin::setTempo(double bpm) {
  if (!std::isfinite(bpm)) return false;
  tempo.store(bpm, std::memory_order_release);
  return true;
}

double NativeEqPlugin::clampParameter_(int index, double value) const {
  double v = NativeEffect::clampParameter_(index, value);
  // Same ceiling as in DesignBand, so the value does not exceed the frequency the band is tuned
  // to. At 44100 Hz a request for 20000 becomes 19845.
  if (index == kLowFreqHz || index == kPeakFreqHz || index == kHighFreqHz) {
    v = std::min(v, 0.45 * rate());
  }
  return v;
}

void NativeEqPlugin::onParameterChanged_(int index) {
  if (index == kOutputGainDb) {
    outputGainTarget_.store(std::pow(10.0, param(kOutputGainDb) / 20.0),
                            std::memory_order_release);
    return;
  }
  publishBand_(BandOfParameter(index));
}

void NativeEqPlugin::publishBand_(int band) {
  BiquadCoefficients c;
  switch (band) {
    case 0: c = DesignBand(0, param(kLowFreqHz), param(kLowGainDb), 1.0, rate()); break;
    case 1: c = DesignBand(1, param(kPeakFreqHz), param(kPeakGainDb), param(kPeakQ), rate()); break;
    default: c = DesignBand(2, param(kHighFreqHz), param(kHighGainDb), 1.0, rate()); break;
  }
  // The five values go out as one unit, because a mix of two designs could be an unstable filter.
  bandMailbox_[band].write(c);
}

bool NativeEqPlugin::readPublishedBand(int band, BiquadCoefficients& out) const {
  return bandMailbox_[band].read(out, 1);
}

void NativeEqPlugin::processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                                   int frames) {
  // Starting from active_ means that a band whose single read attempt fails holds its present
  // coefficients for this block; its glide pauses and resumes at a later block.
  std::array<std::array<double, 5>, kBandCount> target = active_;
  for (int band = 0; band < kBandCount; ++band) {
    BiquadCoefficients c;
    if (readPublishedBand(band, c)) target[band] = {c.b0, c.b1, c.b2, c.a1, c.a2};
  }
  const double gainTarget = outputGainTarget_.load(std::memory_order_acquire);
  // One-pole glide with a time constant of 10 ms: at 48000 Hz the step is 1/480, covering about 63
  // percent of the distance in 480 samples. The cap at 1 prevents overshoot at very low rates.
  const double step = std::min(1.0, 1.0 / (rate() * 0.01));
  const float* in[2] = {inL, inR};
  float* out[2] = {outL, outR};

  for (int n = 0; n < frames; ++n) {
    for (int band = 0; band < kBandCount; ++band) {
      // All five move by the same fraction, so a1 and a2 travel in a straight line. The stable
      // region of a biquad is a triangle in that plane, so the line between two stable designs
      // stays inside it.
      for (int i = 0; i < 5; ++i) active_[band][i] += (target[band][i] - active_[band][i]) * step;
    }
    outputGain_ += (gainTarget - outputGain_) * step;
    for (int ch = 0; ch < 2; ++ch) {
      const float raw = in[ch][n];
      // A NaN or infinity would be fed back through state_ and persist, so it enters as silence.
      double x = std::isfinite(raw) ? raw : 0.0;
      for (int band = 0; band < kBandCount; ++band) {
        const auto& c = active_[band];
        double* s = state_[band][ch];
        const double y = c[0] * x + s[0];
        // Uses the old s[1], so it must run before the next line overwrites that value.
        s[0] = c[1] * x - c[3] * y + s[1];
        s[1] = c[2] * x - c[4] * y;
        // Clears decaying tails before they become denormal numbers, which are slow on many
        // processors.
        if (std::fabs(s[0]) < 1e-25) s[0] = 0.0;
        if (std::fabs(s[1]) < 1e-25) s[1] = 0.0;
        x = y;
      }
      double y = x * outputGain_;
      if (!std::isfinite(y)) {
        y = 0.0;
      } else {
        // Bounds the value well inside float range, so the cast below cannot overflow to infinity.
        y = std::clamp(y, -1e12, 1e12);
      }
      out[ch][n] = static_cast<float>(y);
    }
  }
}

}  // namespace tw
