/*
 * Runs a stereo phaser sample by sample. Setters clamp values into atomics; process reads them
 * once per block and glides its own smoothed copies towards them. Each frame advances one shared
 * LFO, derives an all-pass coefficient per channel, and sends input plus feedback through the
 * stages. The chain's output is both mixed with the dry signal and kept as the next frame's
 * feedback.
 */
#include "dsp/effects/phaser_core.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw {

PhaserCore::ParameterRange PhaserCore::rangeOf(int index) {
  if (index < 0 || index >= kParameterCount) return {0.0, 0.0, 0.0};
  return kRanges[index];
}

PhaserCore::PhaserCore(double sampleRate) : sampleRate_(sampleRate) {
  for (int i = 0; i < kParameterCount; ++i) {
    params_[i].store(kRanges[i].defaultValue, std::memory_order_relaxed);
    smoothed_[i] = kRanges[i].defaultValue;
  }
}

bool PhaserCore::setParameter(int index, double value) {
  if (index < 0 || index >= kParameterCount || !std::isfinite(value)) return false;
  params_[index].store(std::clamp(value, kRanges[index].minimum, kRanges[index].maximum),
                       std::memory_order_relaxed);
  return true;
}

double PhaserCore::getParameter(int index) const {
  if (index < 0 || index >= kParameterCount) return 0.0;
  return params_[index].load(std::memory_order_relaxed);
}

double PhaserCore::currentFrequency(int channel) const {
  const double offset = channel == 0 ? 0.0 : smoothed_[kPhaseOffsetDegrees] * std::numbers::pi / 180.0;
  // The exponent is in octaves, at most 2.5 either way. With the default depth 0.65 and centre 950
  // Hz the sweep spans 1.625 octaves each way, about 308 to 2930 Hz.
  const double f = std::exp2(std::sin(2.0 * std::numbers::pi * lfoPhase_ + offset) *
                             smoothed_[kDepth] * 2.5) *
                   smoothed_[kCentreHz];
  return std::clamp(f, 30.0, 0.45 * sampleRate_);
}

double PhaserCore::coefficientFor(double frequency, double sampleRate) {
  // For 950 Hz at 48 kHz, w is about 0.062 and the coefficient about 0.883.
  const double w = frequency * std::numbers::pi / sampleRate;
  return std::clamp((1.0 - w) / (1.0 + w), -0.98, 0.98);
}

void PhaserCore::process(const float* inL, const float* inR, float* outL, float* outR, int frames) {
  std::array<double, kParameterCount> target;
  for (int i = 0; i < kParameterCount; ++i) target[i] = params_[i].load(std::memory_order_relaxed);
  // One-pole smoothing with a 15 ms time constant: 1/720 of the remaining distance per frame at 48
  // kHz.
  const double k = std::min(1.0, 1.0 / (sampleRate_ * 0.015));
  float* outputs[2] = {outL, outR};

  for (int n = 0; n < frames; ++n) {
    for (int i = 0; i < kParameterCount; ++i) smoothed_[i] += (target[i] - smoothed_[i]) * k;
    lfoPhase_ += smoothed_[kRate] / sampleRate_;
    if (lfoPhase_ >= 1.0) lfoPhase_ -= 1.0;
    // Both inputs are read before either output is written, so processing in place works.
    const double xs[2] = {inL[n], inR[n]};
    for (int ch = 0; ch < 2; ++ch) {
      double x = xs[ch];
      if (!std::isfinite(x)) x = 0.0;
      const double a = coefficientFor(currentFrequency(ch), sampleRate_);
      double memory = feedbackMemory_[ch];
      if (!std::isfinite(memory)) memory = 0.0;
      double in = std::clamp(memory * smoothed_[kFeedback] + x, -16.0, 16.0);
      peakChainInput_ = std::max(peakChainInput_, std::fabs(in));
      for (double& s : stages_[ch]) {
        // A first-order all-pass with one state value: gain stays 1 while the phase turns from 0
        // at DC to 180 degrees at Nyquist. The output y must be taken before s is overwritten,
        // because it needs the previous state.
        const double y = s - a * in;
        s = y * a + in;
        if (!std::isfinite(s) || std::fabs(s) < 1e-24) s = 0.0;
        in = std::isfinite(y) ? std::clamp(y, -32.0, 32.0) : 0.0;
      }
      feedbackMemory_[ch] = in;
      const double mix = smoothed_[kMix];
      // The notches arise here, where the phase-shifted signal cancels the dry one; at mix 1 only
      // the chain output is heard.
      double out = (1.0 - mix) * x + mix * in;
      out = std::isfinite(out) ? std::clamp(out, -32.0, 32.0) : 0.0;
      outputs[ch][n] = static_cast<float>(out);
    }
  }
}

}  // namespace tw
