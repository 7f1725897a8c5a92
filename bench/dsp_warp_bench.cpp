// Speed and quality of the warp renderer beside the Rubber Band library's offline stretcher, on
// the same input and ratios. Each case reports both times and their ratio as counters; the
// quality cases report the spurious energy around a stretched pure tone and the smearing of
// stretched clicks, for both stretchers.
#include <benchmark/benchmark.h>

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/complex_fft.h"
#include "dsp/warp/warp_renderer.h"

namespace {

using namespace tw::warp;

// Runs two stretchers over identical synthetic input and compares them in speed and in quality.
// RenderTarnwick and RenderRubberBand take the same interleaved samples, stretch factor and
// semitones and return interleaved output, so the benchmarks can treat them alike. The speed
// benchmark times whole renders of musical material by wall clock. The quality benchmark renders a
// pure tone and a click train, then passes the results to SpuriousDb and ClickSmear, which work on
// mono signals only.
constexpr double kRate = 44100.0;

// 30 s of stereo material: a few detuned partials, a bass line, noise hits and clicks.
std::vector<float> MakeMaterial(int64_t frames) {
  std::vector<float> out(static_cast<size_t>(frames) * 2);
  // The fixed seed gives the same noise on each run, so timings compare like with like.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The bass steps through 55, 110, 165 and 220 Hz, one second each. Each is a whole number of
    // hertz and the steps fall on whole seconds, so the phase is at a full cycle on both sides and
    // the step makes no click.
    const double bass = 0.2 * std::sin(2 * std::numbers::pi * (55.0 + 55.0 * std::floor(std::fmod(t, 4.0))) * t);
    const double chord = 0.1 * (std::sin(2 * std::numbers::pi * 440.0 * t) +
                                std::sin(2 * std::numbers::pi * 554.37 * t) +
                                std::sin(2 * std::numbers::pi * 659.25 * t));
    const int64_t inBeat = i % 22050;
    // A hit starts every half second and lasts 2000 frames (45 ms), by which time the decay has
    // fallen to exp(-6.7), about 0.001, so its cut-off is inaudible. Bass, chord and hit peak at
    // 0.2 + 0.3 + 0.3 = 0.8 at most, which stays below full scale.
    const double hit = inBeat < 2000 ? 0.3 * std::exp(-static_cast<double>(inBeat) / 300.0) * noise(rng) : 0.0;
    out[static_cast<size_t>(2 * i)] = static_cast<float>(bass + chord + hit);
    out[static_cast<size_t>(2 * i + 1)] = static_cast<float>(bass + 0.8 * chord + hit);
  }
  return out;
}

// Ours: stretch by `stretch` (output / input length) and tune by `semitones`.
std::vector<float> RenderTarnwick(const std::vector<float>& in, int32_t channels, double stretch,
                                  double semitones) {
  LayerWarpRenderRequest r;
  r.source = in;
  r.channels = channels;
  r.frames = static_cast<int64_t>(in.size()) / channels;
  r.sourceSampleRate = kRate;
  r.outputSampleRate = kRate;
  // A longer output means a slower tempo: from a base of 120, stretch 1.25 asks for 96 and stretch
  // 0.8 for 150.
  r.targetTempo = 120.0 / stretch;
  r.tune = semitones;
  LayerWarpRenderOutput out;
  std::string error;
  // A failed render gives an empty vector, for which SpuriousDb returns 0 and ClickSmear leaves
  // both of its results at 0.
  if (!RenderLayerWarp(r, out, error)) return {};
  // The samples are a member of a local, which a plain return would copy; the move avoids adding
  // that copy to the timed span.
  return std::move(out.samples);
}

// Offline stretching takes two passes over the input: study sees all of it first, then process
// runs over the same blocks while drain collects the output. The pitch scale is a frequency ratio,
// so 3 semitones give 2^(3/12), about 1.189.
std::vector<float> RenderRubberBand(const std::vector<float>& in, int32_t channels,
                                    double stretch, double semitones, bool singleThread) {
  using RubberBand::RubberBandStretcher;
  const size_t frames = in.size() / static_cast<size_t>(channels);
  RubberBandStretcher::Options options = RubberBandStretcher::OptionProcessOffline;
  if (singleThread) options |= RubberBandStretcher::OptionThreadingNever;
  RubberBandStretcher rb(static_cast<size_t>(kRate), static_cast<size_t>(channels), options,
                         stretch, std::pow(2.0, semitones / 12.0));
  constexpr size_t kBlock = 4096;
  // Both limits are set before the first study call; no later block may be larger than the
  // announced maximum.
  rb.setExpectedInputDuration(frames);
  rb.setMaxProcessSize(kBlock);
  // The library wants one buffer per channel, so the interleaved input is split here and the
  // output is woven together again in drain.
  std::vector<std::vector<float>> planar(static_cast<size_t>(channels), std::vector<float>(frames));
  for (size_t i = 0; i < frames; ++i) {
    for (int32_t c = 0; c < channels; ++c) planar[c][i] = in[i * channels + c];
  }
  std::vector<const float*> inPtr(static_cast<size_t>(channels));
  for (size_t pos = 0; pos < frames; pos += kBlock) {
    const size_t n = std::min(kBlock, frames - pos);
    for (int32_t c = 0; c < channels; ++c) inPtr[c] = planar[c].data() + pos;
    // The last argument marks the final block, which may be short: 1323000 frames make 322 full
    // blocks and one of 4088.
    rb.study(inPtr.data(), n, pos + n >= frames);
  }
  std::vector<float> out;
  out.reserve(static_cast<size_t>(static_cast<double>(in.size()) * stretch) + 8192);
  std::vector<std::vector<float>> got(static_cast<size_t>(channels), std::vector<float>(kBlock * 4));
  std::vector<float*> outPtr(static_cast<size_t>(channels));
  auto drain = [&] {
    // available() gives 0 when nothing is ready and -1 once the output has ended, and either stops
    // the loop. Each pass takes at most 16384 frames, so 40000 ready frames leave in three passes.
    for (int avail = rb.available(); avail > 0; avail = rb.available()) {
      const size_t n = std::min(static_cast<size_t>(avail), got[0].size());
      for (int32_t c = 0; c < channels; ++c) outPtr[c] = got[c].data();
      const size_t m = rb.retrieve(outPtr.data(), n);
      for (size_t i = 0; i < m; ++i) {
        for (int32_t c = 0; c < channels; ++c) out.push_back(got[c][i]);
      }
    }
  };
  for (size_t pos = 0; pos < frames; pos += kBlock) {
    const size_t n = std::min(kBlock, frames - pos);
    for (int32_t c = 0; c < channels; ++c) inPtr[c] = planar[c].data() + pos;
    rb.process(inPtr.data(), n, pos + n >= frames);
    drain();
  }
  drain();
  return out;
}

double Seconds(const std::chrono::steady_clock::time_point& a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// 30 s of stereo material, stretched and tuned by both; args: stretch x 1000, semitones.
void BM_WarpVersusRubberBand(benchmark::State& state) {
  // Built once, on first use, and shared by the three registered cases.
  static const std::vector<float> material = MakeMaterial(static_cast<int64_t>(30 * kRate));
  const double stretch = static_cast<double>(state.range(0)) / 1000.0;
  const double semitones = static_cast<double>(state.range(1));
  double ours = 0.0;
  double theirs = 0.0;
  double theirsOneThread = 0.0;
  for (auto _ : state) {
    // Wall-clock time is needed here because the library may work on threads of its own, whose
    // time the calling thread's CPU clock would not show. The result vectors are freed at the end
    // of the iteration, outside the three spans.
    auto t0 = std::chrono::steady_clock::now();
    auto a = RenderTarnwick(material, 2, stretch, semitones);
    ours += Seconds(t0);
    benchmark::DoNotOptimize(a.data());
    t0 = std::chrono::steady_clock::now();
    auto b = RenderRubberBand(material, 2, stretch, semitones, false);
    theirs += Seconds(t0);
    benchmark::DoNotOptimize(b.data());
    t0 = std::chrono::steady_clock::now();
    auto c = RenderRubberBand(material, 2, stretch, semitones, true);
    theirsOneThread += Seconds(t0);
    benchmark::DoNotOptimize(c.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tarnwick_s"] = ours / n;
  state.counters["rubberband_s"] = theirs / n;
  state.counters["rubberband_1thread_s"] = theirsOneThread / n;
  // The iteration count cancels out, so the totals are divided directly; 2.0 means Rubber Band
  // took twice as long.
  state.counters["rb_over_tw"] = theirs / ours;
  state.counters["rb1t_over_tw"] = theirsOneThread / ours;
}
BENCHMARK(BM_WarpVersusRubberBand)
    ->ArgNames({"stretch_x1000", "semitones"})
    ->Args({1250, 0})
    ->Args({800, 0})
    ->Args({1000, 3})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Energy more than 8 bins away from the strongest bin, relative to the energy near it (dB),
// summed over eight Blackman-Harris windows of 16384 samples spread over the middle 80 % of a
// mono signal (a stretcher's artefacts may come and go along the signal).
double SpuriousDb(const std::vector<float>& mono) {
  constexpr int n = 16384;
  constexpr int kWindows = 8;
  // The unsigned span below would wrap around if 80 % of the signal were shorter than one window.
  // At the minimum of 32768 samples it is 26214 - 16384 = 9830.
  if (mono.size() < static_cast<size_t>(2 * n)) return 0.0;
  const size_t first = mono.size() / 10;
  const size_t span = mono.size() * 8 / 10 - n;
  double tone = 0.0;
  double rest = 0.0;
  std::vector<float> re(n), im(n);
  std::vector<double> p(n / 2 + 1);
  for (int wdx = 0; wdx < kWindows; ++wdx) {
    // Dividing by one less than the window count puts the last window's end at the 90 % mark: with
    // 551250 samples the starts run from 55125 to 479741, and the last window ends at 496125.
    const size_t start = first + span * static_cast<size_t>(wdx) / (kWindows - 1);
    for (int i = 0; i < n; ++i) {
      const double t = 2.0 * std::numbers::pi * i / n;
      // This window's main lobe reaches 4 bins to either side, so a steady tone that falls between
      // two bins, as 1005 Hz does at bin 373.4, still keeps nearly all its energy within the 8
      // bins counted as tone.
      const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
      re[i] = static_cast<float>(w * mono[start + static_cast<size_t>(i)]);
      im[i] = 0.0f;
    }
    tw::ComplexFft(re.data(), im.data(), n, tw::FftDirection::Forward);
    // Bin 0 can't become the peak, so a constant offset is never taken for the tone, though its
    // energy is still summed.
    int peak = 1;
    for (int b = 0; b <= n / 2; ++b) {
      p[b] = static_cast<double>(re[b]) * re[b] + static_cast<double>(im[b]) * im[b];
      if (b > 0 && p[b] > p[peak]) peak = b;
    }
    for (int b = 0; b <= n / 2; ++b) (std::abs(b - peak) <= 8 ? tone : rest) += p[b];
  }
  // The floors keep the logarithm finite. These are powers, hence the factor 10: a millionth of
  // the tone's energy reads as -60 dB.
  return 10.0 * std::log10(std::max(rest, 1e-30) / std::max(tone, 1e-30));
}

// Mean width (ms) holding the central 90 % of each click's energy, searched in a window around
// where each click should land, and the mean share of that energy arriving before its peak
// (pre-echo), for clicks every 0.5 s.
void ClickSmear(const std::vector<float>& mono, double stretch, double& widthMs, double& preEcho) {
  const double spacing = 22050.0 * stretch;
  int counted = 0;
  widthMs = 0.0;
  preEcho = 0.0;
  // Counting starts at 1 because the window around click 0 would begin before the signal, and the
  // range check would then end the loop at once.
  for (int k = 1; k < 18; ++k) {
    const int64_t centre = static_cast<int64_t>(k * spacing);
    const int64_t lo = centre - static_cast<int64_t>(spacing / 2);
    const int64_t hi = centre + static_cast<int64_t>(spacing / 2);
    if (lo < 0 || hi > static_cast<int64_t>(mono.size())) break;
    double total = 0.0;
    int64_t peakAt = lo;
    for (int64_t i = lo; i < hi; ++i) {
      const double e = static_cast<double>(mono[i]) * mono[i];
      total += e;
      if (std::fabs(mono[i]) > std::fabs(mono[peakAt])) peakAt = i;
    }
    // A silent window is left out of the count, so it neither divides by zero nor lowers the
    // means.
    if (total <= 0.0) continue;
    double acc = 0.0;
    int64_t a = lo;
    int64_t b = hi;
    double before = 0.0;
    for (int64_t i = lo; i < hi; ++i) {
      const double prev = acc;
      acc += static_cast<double>(mono[i]) * mono[i];
      // The running sum never falls, so each threshold is crossed once. A click that is still a
      // single sample crosses both at the same index and has width 0.
      if (prev < 0.05 * total && acc >= 0.05 * total) a = i;
      if (prev < 0.95 * total && acc >= 0.95 * total) b = i;
      // The two samples just before the peak count as part of its rise and not as pre-echo.
      if (i < peakAt - 2) before += static_cast<double>(mono[i]) * mono[i];
    }
    widthMs += static_cast<double>(b - a) / kRate * 1000.0;
    preEcho += before / total;
    ++counted;
  }
  if (counted > 0) {
    widthMs /= counted;
    preEcho /= counted;
  }
}

void BM_WarpQualityVersusRubberBand(benchmark::State& state) {
  const double stretch = static_cast<double>(state.range(0)) / 1000.0;
  const int64_t frames = static_cast<int64_t>(10 * kRate);
  std::vector<float> tone(static_cast<size_t>(frames));
  std::vector<float> clicks(static_cast<size_t>(frames), 0.0f);
  for (int64_t i = 0; i < frames; ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1005.0 * i / kRate));
    if (i % 22050 == 0) clicks[i] = 0.9f;
  }
  double spurTw = 0.0, spurRb = 0.0, smearTw = 0.0, smearRb = 0.0, preTw = 0.0, preRb = 0.0;
  for (auto _ : state) {
    // Each pass overwrites the values, so the counters show the last one; the cases are registered
    // with a single iteration.
    spurTw = SpuriousDb(RenderTarnwick(tone, 1, stretch, 0.0));
    spurRb = SpuriousDb(RenderRubberBand(tone, 1, stretch, 0.0, true));
    ClickSmear(RenderTarnwick(clicks, 1, stretch, 0.0), stretch, smearTw, preTw);
    ClickSmear(RenderRubberBand(clicks, 1, stretch, 0.0, true), stretch, smearRb, preRb);
  }
  // For all six counters lower is better, with a more negative dB figure meaning a cleaner tone.
  state.counters["tone_spurious_dB_tw"] = spurTw;
  state.counters["tone_spurious_dB_rb"] = spurRb;
  state.counters["click_width90_ms_tw"] = smearTw;
  state.counters["click_width90_ms_rb"] = smearRb;
  state.counters["click_pre_echo_tw"] = preTw;
  state.counters["click_pre_echo_rb"] = preRb;
}
BENCHMARK(BM_WarpQualityVersusRubberBand)
    ->ArgName("stretch_x1000")
    ->Arg(1250)
    ->Arg(800)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
