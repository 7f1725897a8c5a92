#pragma once
// Helpers shared by the built-in effect tests: make an effect of a given kind, read its state
// text, test signals, run an effect over a signal in host blocks, measure a steady tone's gain,
// and evaluate a biquad's analytic magnitude.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/effects/native_effect.h"
#include "dsp/effects/native_modulated_delay_plugin.h"

namespace tw::test {

// A factory of `Effect` at a sample rate and block size, for tables of effect cases.
template <typename Effect>
std::function<std::unique_ptr<NativeEffect>(int, int)> Maker() {
  return [](int sr, int bs) { return std::make_unique<Effect>(nullptr, sr, bs); };
}

// The same for the modulated delay made into the effect `kind`.
inline std::function<std::unique_ptr<NativeEffect>(int, int)> ModulatedDelayMaker(
    const NativeModulatedDelayPlugin::Kind& kind) {
  return [&kind](int sr, int bs) { return std::make_unique<NativeModulatedDelayPlugin>(nullptr, sr, bs, kind); };
}

// The effect's native state text; a failed write fails the test.
inline std::string StateText(NativeEffect& effect) {
  std::ostringstream out;
  EXPECT_TRUE(effect.getNativeStateText(out));
  return out.str();
}

struct StereoSignal {
  std::vector<float> left;
  std::vector<float> right;
};

// Runs `input` through the effect in host blocks of `hostBlock` frames. A null result copies
// the input (the slot is transparent for that block), as the host does.
inline StereoSignal RunEffect(IPlugin& effect, const StereoSignal& input, int hostBlock) {
  StereoSignal out;
  const std::size_t total = input.left.size();
  out.left.resize(total);
  out.right.resize(total);
  std::vector<float> l(hostBlock), r(hostBlock);
  for (std::size_t pos = 0; pos < total; pos += static_cast<std::size_t>(hostBlock)) {
    const int frames = static_cast<int>(std::min<std::size_t>(hostBlock, total - pos));
    std::copy_n(input.left.begin() + pos, frames, l.begin());
    std::copy_n(input.right.begin() + pos, frames, r.begin());
    float* ins[2] = {l.data(), r.data()};
    float** outs = effect.processChunk(ins, 2, 2, frames);
    for (int i = 0; i < frames; ++i) {
      out.left[pos + i] = outs ? outs[0][i] : l[i];
      out.right[pos + i] = outs ? outs[1][i] : r[i];
    }
  }
  return out;
}

inline StereoSignal Sine(double frequency, double sampleRate, std::size_t frames,
                         double amplitude = 0.25) {
  StereoSignal s;
  s.left.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    s.left[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
  }
  s.right = s.left;
  return s;
}

// A deterministic test signal: a 220 Hz sine on the left, 331 Hz on the right, and a little
// noise (opposite on the two sides), at `level`.
inline StereoSignal TestSignal(int sampleRate, int frames, double level = 0.3) {
  StereoSignal s;
  s.left.resize(frames);
  s.right.resize(frames);
  uint32_t seed = 12345;
  for (int i = 0; i < frames; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.1;
    const double t = static_cast<double>(i) / sampleRate;
    s.left[i] = static_cast<float>(level * (std::sin(2 * std::numbers::pi * 220 * t) + noise));
    s.right[i] = static_cast<float>(level * (std::sin(2 * std::numbers::pi * 331 * t) - noise));
  }
  return s;
}

inline StereoSignal Constant(float value, std::size_t frames) {
  StereoSignal s;
  s.left.assign(frames, value);
  s.right.assign(frames, value);
  return s;
}

// Amplitude of the component at `frequency` in the last `count` samples (least-squares fit of
// a sine and a cosine).
inline double ToneAmplitude(const std::vector<float>& y, double frequency, double sampleRate,
                            std::size_t count) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (std::size_t i = y.size() - count; i < y.size(); ++i) {
    const double ph = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate;
    const double s = std::sin(ph), c = std::cos(ph);
    ss += s * s;
    cc += c * c;
    sc += s * c;
    ys += y[i] * s;
    yc += y[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  return std::hypot(a, b);
}

// |B(e^jw) / A(e^jw)| for b0..b2 over a0..a2.
inline double BiquadMagnitude(const double b[3], const double a[3], double frequency,
                              double sampleRate) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency / sampleRate);
  const std::complex<double> z2 = z1 * z1;
  return std::abs((b[0] + b[1] * z1 + b[2] * z2) / (a[0] + a[1] * z1 + a[2] * z2));
}

}  // namespace tw::test
