/*
 * Runs two delay lines whose read points a sine sweeps, feeding part of the delayed signal back
 * and mixing it with the input. setParameter() stores clamped targets in atomics; process() loads
 * them once per call and glides its own smoothed copies toward them on each frame. Both channels
 * share the write index and the LFO phase, the right one reading the sine at an offset.
 */
#include "dsp/effects/modulated_delay_core.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw {

ModulatedDelayCore::ParameterRange ModulatedDelayCore::rangeOf(Variant variant, int index) {
  if (index < 0 || index >= kParameterCount) return {0.0, 0.0, 0.0};
  return variant == Variant::Chorus ? kChorusRanges[index] : kFlangerRanges[index];
}

double ModulatedDelayCore::depthFactorOf(Variant variant) {
  return variant == Variant::Chorus ? 0.4 : 0.85;
}

ModulatedDelayCore::ModulatedDelayCore(Variant variant, double sampleRate)
    : variant_(variant), sampleRate_(sampleRate), depthFactor_(depthFactorOf(variant)) {
  for (int i = 0; i < kParameterCount; ++i) {
    const double def = rangeOf(variant, i).defaultValue;
    params_[i].store(def, std::memory_order_relaxed);
    smoothed_[i] = def;
  }
  // The lines hold about 100 ms, while the longest sweep the ranges allow is 30 * 1.4 = 42 ms for
  // the chorus and 12 * 1.85 = 22.2 ms for the flanger.
  const int64_t rate = std::max<int64_t>(static_cast<int64_t>(sampleRate), 1000);
  lineLength_ = static_cast<int>(rate / 10 + 4);
  lineL_.assign(static_cast<size_t>(lineLength_), 0.0f);
  lineR_.assign(static_cast<size_t>(lineLength_), 0.0f);
}

bool ModulatedDelayCore::setParameter(int index, double value) {
  // Non-finite values are refused first because std::clamp would let a NaN through.
  if (index < 0 || index >= kParameterCount || !std::isfinite(value)) return false;
  const ParameterRange r = rangeOf(variant_, index);
  params_[index].store(std::clamp(value, r.minimum, r.maximum), std::memory_order_relaxed);
  return true;
}

double ModulatedDelayCore::getParameter(int index) const {
  if (index < 0 || index >= kParameterCount) return 0.0;
  return params_[index].load(std::memory_order_relaxed);
}

// Repeats the delay formula of process(), so the two must change together. Between calls it gives
// the delay used for the last processed frame.
double ModulatedDelayCore::currentDelaySamples(int channel) const {
  const double offset = channel == 0 ? 0.0 : smoothed_[kPhaseOffsetDegrees] / 360.0;
  const double modulation =
      std::sin(2.0 * std::numbers::pi * (lfoPhase_ + offset)) * depthFactor_ * smoothed_[kDepth];
  const double delay = smoothed_[kBaseDelayMs] * (1.0 + modulation) * sampleRate_ / 1000.0;
  return std::clamp(delay, 2.0, static_cast<double>(lineLength_ - 3));
}

float ModulatedDelayCore::peakLineMagnitude() const {
  float peak = 0.0f;
  for (float v : lineL_) peak = std::max(peak, std::fabs(v));
  for (float v : lineR_) peak = std::max(peak, std::fabs(v));
  return peak;
}

void ModulatedDelayCore::process(const float* inL, const float* inR, float* outL, float* outR,
                                 int frames) {
  std::array<double, kParameterCount> target;
  for (int i = 0; i < kParameterCount; ++i) target[i] = params_[i].load(std::memory_order_relaxed);
  // One-pole smoothing with a 20 ms time constant, 1/960 per frame at 48000 Hz. The limit of 1
  // prevents overshoot at very low rates.
  const double k = std::min(1.0, 1.0 / (sampleRate_ * 0.02));
  const double length = static_cast<double>(lineLength_);
  const double maxDelay = length - 3.0;
  const float* inputs[2] = {inL, inR};
  float* outputs[2] = {outL, outR};
  float* lines[2] = {lineL_.data(), lineR_.data()};

  for (int n = 0; n < frames; ++n) {
    for (int i = 0; i < kParameterCount; ++i) smoothed_[i] += (target[i] - smoothed_[i]) * k;
    lfoPhase_ += smoothed_[kRate] / sampleRate_;
    // The phase counts cycles, and one subtraction is enough because the rate stays far below the
    // sample rate.
    if (lfoPhase_ >= 1.0) lfoPhase_ -= 1.0;
    const double depth = depthFactor_ * smoothed_[kDepth];
    const double mix = smoothed_[kMix];
    const double feedback = smoothed_[kFeedback];
    const double delayScale = smoothed_[kBaseDelayMs] * sampleRate_ / 1000.0;
    // Both inputs are read before either output is written, so processing in place works.
    double xs[2] = {inputs[0][n], inputs[1][n]};

    for (int ch = 0; ch < 2; ++ch) {
      double x = xs[ch];
      // A NaN let in here would spoil the output and the feedback sum.
      if (!std::isfinite(x)) x = 0.0;
      const double offset = ch == 0 ? 0.0 : smoothed_[kPhaseOffsetDegrees] / 360.0;
      double delay = delayScale * (1.0 + depth * std::sin(2.0 * std::numbers::pi * (lfoPhase_ + offset)));
      // At least 2 samples of delay keeps both interpolation points on frames already written.
      // Short flanger settings reach this limit: 0.2 ms at full depth falls to 0.03 ms, or 1.44
      // samples at 48000 Hz.
      delay = std::clamp(delay, 2.0, maxDelay);
      double position = static_cast<double>(writeIndex_) - delay;
      if (position < 0.0) position += length;
      const auto i = static_cast<size_t>(position);
      const double f = position - static_cast<double>(i);
      float* line = lines[ch];
      const size_t next = (i + 1) % static_cast<size_t>(lineLength_);
      // Linear interpolation between neighbours. With a write index of 1000 and a delay of 833.28,
      // the position is 166.72, so y is 0.28 of slot 166 plus 0.72 of slot 167.
      const double y = line[i] * (1.0 - f) + line[next] * f;

      // The line is read before it is written, so y holds only earlier frames. The clamp bounds
      // what feedback can build up, and values too small to matter become zero.
      double v = std::clamp(y * feedback + x, -8.0, 8.0);
      if (!std::isfinite(v) || std::fabs(v) <= 1e-24) v = 0.0;
      line[writeIndex_] = static_cast<float>(v);

      double out = (1.0 - mix) * x + mix * y;
      out = std::isfinite(out) ? std::clamp(out, -16.0, 16.0) : 0.0;
      outputs[ch][n] = static_cast<float>(out);
    }
    // Moves on only after both channels have written their slot.
    if (++writeIndex_ >= static_cast<uint64_t>(lineLength_)) writeIndex_ = 0;
  }
}

}  // namespace tw
