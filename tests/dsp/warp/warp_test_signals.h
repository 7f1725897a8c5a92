#pragma once
// Test signals and spectrum measurements shared by the warp renderer tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "dsp/complex_fft.h"

namespace tw::warp::testing {

// Interleaved sine of `frames` frames on `channels` channels.
inline std::vector<float> Sine(int64_t frames, int32_t channels, double hz, double rate,
                               float amplitude = 0.5f) {
  std::vector<float> out(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; ++i) {
    const float v = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                            static_cast<double>(i) / rate));
    for (int32_t c = 0; c < channels; ++c) out[static_cast<size_t>(i * channels + c)] = v;
  }
  return out;
}

// One channel of an interleaved signal.
inline std::vector<float> Channel(const std::vector<float>& interleaved, int32_t channels,
                                  int32_t channel) {
  std::vector<float> out;
  out.reserve(interleaved.size() / static_cast<size_t>(channels));
  for (size_t i = static_cast<size_t>(channel); i < interleaved.size();
       i += static_cast<size_t>(channels)) {
    out.push_back(interleaved[i]);
  }
  return out;
}

struct ToneMeasure {
  double peakHz = 0.0;
  double spuriousDb = 0.0;  // energy away from the tone relative to the tone, in dB
};

// Measures `n` (a power of two) samples of `signal` from `start` with a 4-term Blackman-Harris
// window: the strongest frequency and the energy more than `guardBins` bins away from it.
inline ToneMeasure MeasureTone(const std::vector<float>& signal, size_t start, int n, double rate,
                               int guardBins = 8) {
  std::vector<float> re(static_cast<size_t>(n)), im(static_cast<size_t>(n), 0.0f);
  for (int i = 0; i < n; ++i) {
    const double t = 2.0 * std::numbers::pi * i / n;
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) -
                     0.01168 * std::cos(3 * t);
    re[static_cast<size_t>(i)] = static_cast<float>(w * signal[start + static_cast<size_t>(i)]);
  }
  ComplexFft(re.data(), im.data(), n, FftDirection::Forward);
  std::vector<double> power(static_cast<size_t>(n / 2 + 1));
  int peak = 1;
  for (int b = 0; b <= n / 2; ++b) {
    power[static_cast<size_t>(b)] = static_cast<double>(re[b]) * re[b] + static_cast<double>(im[b]) * im[b];
    if (b > 0 && power[static_cast<size_t>(b)] > power[static_cast<size_t>(peak)]) peak = b;
  }
  double tone = 0.0;
  double rest = 0.0;
  for (int b = 0; b <= n / 2; ++b) {
    (std::abs(b - peak) <= guardBins ? tone : rest) += power[static_cast<size_t>(b)];
  }
  ToneMeasure m;
  m.peakHz = peak * rate / n;
  m.spuriousDb = 10.0 * std::log10(std::max(rest, 1e-30) / std::max(tone, 1e-30));
  return m;
}

}  // namespace tw::warp::testing
