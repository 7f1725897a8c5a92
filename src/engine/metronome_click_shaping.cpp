/*
 * Edits click buffers in place: fades at the ends, a sharper attack and peak scaling. Durations in
 * seconds become sample counts through one helper that never exceeds the buffer, which the
 * fade-out relies on. The functions share no state, so each call works on the caller's buffer
 * alone.
 */
#include "engine/metronome_click_shaping.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tw {

namespace {

// round() with halves away from zero, limited to [0, limit].
size_t RoundedCount(double value, size_t limit) {
  const double r = std::round(value);
  // Written as a negation so that NaN also gives 0.
  if (!(r > 0.0)) return 0;
  // The limit is applied while still a double, because converting a value too large for size_t is
  // undefined.
  return std::min(limit, static_cast<size_t>(std::min(r, static_cast<double>(limit))));
}

// Needs m <= samples.size(), or start would wrap. With m = 4 the factors are 0.75, 0.5, 0.25 and
// 0, so the last sample is silent.
void FadeOutLast(std::vector<float>& samples, size_t m) {
  if (m < 1) return;
  const size_t start = samples.size() - m;
  for (size_t j = 1; j <= m; ++j) {
    samples[start + j - 1] *= 1.0f - static_cast<float>(j) / static_cast<float>(m);
  }
}

}  // namespace

// A zero duration means no fade here, unlike ApplyClickFadeOut, which substitutes 6 ms and fades
// at least one sample.
void ApplyClickFades(std::vector<float>& samples, int sr, double fadeInSeconds, double fadeOutSeconds) {
  const size_t n = RoundedCount(static_cast<double>(sr) * fadeInSeconds, samples.size());
  for (size_t i = 0; i < n; ++i) samples[i] *= static_cast<float>(i + 1) / static_cast<float>(n);
  FadeOutLast(samples, RoundedCount(static_cast<double>(sr) * fadeOutSeconds, samples.size()));
}

void ApplyClickFadeOut(std::vector<float>& samples, int sr, double seconds) {
  if (!(seconds > 0.0)) seconds = 0.006;
  if (samples.empty()) return;
  const size_t m = std::max<size_t>(1, RoundedCount(static_cast<double>(sr) * seconds, samples.size()));
  FadeOutLast(samples, std::min(m, samples.size()));
}

void EmphasizeClickTransient(std::vector<float>& samples, int sr, double amount, double seconds) {
  if (samples.empty() || sr <= 0 || !(amount > 0.0) || !(seconds > 0.0)) return;
  const size_t n = std::max<size_t>(1, RoundedCount(static_cast<double>(sr) * seconds, samples.size()));
  const float h = static_cast<float>(std::max(1.0, 0.45 * seconds * sr));
  const float a = static_cast<float>(amount);
  float previous = 0.0f;  // x[i-1] as it was before this step
  // Adds part of each step between neighbours, weighted less as i grows. With amount 0.4 a first
  // sample of 0.5 becomes 0.7, and an equal second one stays 0.5.
  for (size_t i = 0; i < n && i < samples.size(); ++i) {
    const float x = samples[i];
    const float y = x + a * (x - previous) * std::exp(-static_cast<float>(i) / h);
    samples[i] = std::clamp(y, -1.0f, 1.0f);
    previous = x;
  }
}

void NormalizeClickPeak(std::vector<float>& samples, double target) {
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  // Near-silence is left alone, which avoids dividing by zero or blowing up tiny residues.
  if (peak <= 1e-6f) return;
  const float gain = static_cast<float>(std::clamp(target, 0.0, 1.0)) / peak;
  for (float& s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
}

}  // namespace tw
