// Cost of the filter, EQ, compressor, gain and delay effects on 512-frame stereo blocks at
// 44100 Hz. The time column is nanoseconds per block; "rt_share_%" is that time as a percentage
// of the block's real-time budget (11.6 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/effects/native_compressor_plugin.h"
#include "dsp/effects/native_delay_plugin.h"
#include "dsp/effects/native_eq_plugin.h"
#include "dsp/effects/native_filter_plugin.h"
#include "dsp/effects/native_gain_plugin.h"

namespace tw {
namespace {

// Measures how long one effect takes to process one stereo block. Each BM_ function picks an
// effect type and hands RunEffect a lambda that sets a few parameters; RunEffect builds the
// effect, applies the lambda and fills the input before the loop, so that only processChunk is
// timed. One effect object serves a whole run, so any state it keeps carries over from block to
// block.
constexpr int kSampleRate = 44100;
constexpr int kBlock = 512;
// The cast comes before the division because 512 / 44100 in integers would be 0. As doubles it is
// about 0.01161 s, so a block that takes 11.6 microseconds shows as 0.1 %.
constexpr double kBudgetSeconds = static_cast<double>(kBlock) / kSampleRate;

template <typename Effect, typename Configure>
void RunEffect(benchmark::State& state, Configure configure) {
  Effect effect(nullptr, kSampleRate, kBlock);
  configure(effect);
  std::vector<float> left(kBlock), right(kBlock);
  // Both sines start at phase 0, and 440 Hz makes about 5.1 cycles in 512 frames, so the waveform
  // jumps where one call's block meets the next.
  for (int i = 0; i < kBlock; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    left[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
    right[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 660.0 * t));
  }
  float* inputs[2] = {left.data(), right.data()};
  for (auto _ : state) {
    float** out = effect.processChunk(inputs, 2, 2, kBlock);
    // Using a sample of the result keeps the compiler from treating the output as unneeded.
    benchmark::DoNotOptimize(out[0][kBlock - 1]);
  }
  // seconds / (iterations x budget) x 100, through the library's rate-and-invert counter.
  state.counters["rt_share_%"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBudgetSeconds / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Filter(benchmark::State& state) {
  RunEffect<NativeFilterPlugin>(state, [](NativeFilterPlugin& f) {
    f.setNativeParameter(NativeFilterPlugin::kResonance, 0.7);
  });
}

void BM_Eq(benchmark::State& state) {
  RunEffect<NativeEqPlugin>(state, [](NativeEqPlugin& e) {
    e.setNativeParameter(NativeEqPlugin::kLowGainDb, 4.0);
    e.setNativeParameter(NativeEqPlugin::kPeakGainDb, -6.0);
    e.setNativeParameter(NativeEqPlugin::kHighGainDb, 3.0);
  });
}

void BM_Compressor(benchmark::State& state) {
  RunEffect<NativeCompressorPlugin>(state, [](NativeCompressorPlugin& c) {
    c.setNativeParameter(NativeCompressorPlugin::kThresholdDb, -24.0);
  });
}

void BM_Gain(benchmark::State& state) {
  RunEffect<NativeGainPlugin>(state, [](NativeGainPlugin& g) {
    g.setNativeParameter(NativeGainPlugin::kGainDb, -3.0);
  });
}

void BM_Delay(benchmark::State& state) {
  RunEffect<NativeDelayPlugin>(state, [](NativeDelayPlugin& d) {
    d.setNativeParameter(NativeDelayPlugin::kMode, 1);
  });
}

BENCHMARK(BM_Filter)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Eq)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Compressor)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Gain)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Delay)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace tw
