// Cost of the chorus, flanger, phaser, reverb and mastering effects, and of a chain of all ten
// built-in effects, on 512-frame stereo blocks at 44100 Hz. The time column is nanoseconds per
// block; "rt_share_%" is that time as a percentage of the block's real-time budget (11.6 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsp/effects/native_effect_catalog.h"
#include "plugin_api/iplugin.h"

namespace tw {
namespace {

constexpr int kSampleRate = 44100;
constexpr int kBlock = 512;
constexpr double kBudgetSeconds = static_cast<double>(kBlock) / kSampleRate;

// A second of quiet noise plus a tone, so that every effect does real work.
struct Source {
  std::vector<float> left;
  std::vector<float> right;
  Source() : left(kSampleRate), right(kSampleRate) {
    uint32_t seed = 1;
    for (int i = 0; i < kSampleRate; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
      const float tone = 0.3f * std::sin(0.0627f * static_cast<float>(i));
      left[i] = 0.25f * noise + tone;
      right[i] = 0.25f * noise - tone;
    }
  }
};

// The measured loop's wall time as a percentage of the real-time budget of its blocks.
void ReportShare(benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double budget = static_cast<double>(state.iterations()) * kBudgetSeconds;
  state.counters["rt_share_%"] = budget > 0 ? 100.0 * seconds / budget : 0.0;
}

// Runs the chain on consecutive blocks of the source, each effect fed by the one before.
void RunChain(benchmark::State& state, std::vector<std::unique_ptr<IPlugin>>& chain) {
  static const Source source;
  std::vector<float> l(kBlock), r(kBlock);
  int position = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    float* channels[2] = {const_cast<float*>(source.left.data()) + position,
                          const_cast<float*>(source.right.data()) + position};
    for (auto& effect : chain) {
      float** out = effect->processChunk(channels, 2, 2, kBlock);
      if (out != nullptr) {
        channels[0] = out[0];
        channels[1] = out[1];
      }
    }
    benchmark::DoNotOptimize(channels[0][kBlock - 1]);
    position += kBlock;
    if (position + kBlock > kSampleRate) position = 0;
  }
  ReportShare(state, std::chrono::steady_clock::now() - start);
}

void BM_Effect(benchmark::State& state, const std::string& id, int parameter, double value) {
  std::vector<std::unique_ptr<IPlugin>> chain;
  chain.push_back(CreateNativeEffect(id, nullptr, kSampleRate, kBlock));
  if (!chain.back()) {
    state.SkipWithError(("no effect " + id).c_str());
    return;
  }
  if (parameter >= 0) chain.back()->setNativeParameter(parameter, value);
  RunChain(state, chain);
}

void BM_ChainOfAllTen(benchmark::State& state) {
  std::vector<std::unique_ptr<IPlugin>> chain;
  for (const char* id : {"native:filter", "native:eq", "native:compressor", "native:gain",
                         "native:delay", "native:chorus", "native:flanger", "native:phaser",
                         "native:reverb", "native:mastering"}) {
    chain.push_back(CreateNativeEffect(id, nullptr, kSampleRate, kBlock));
    if (!chain.back()) {
      state.SkipWithError((std::string("no effect ") + id).c_str());
      return;
    }
  }
  RunChain(state, chain);
}

BENCHMARK_CAPTURE(BM_Effect, chorus, std::string("native:chorus"), -1, 0.0);
BENCHMARK_CAPTURE(BM_Effect, flanger, std::string("native:flanger"), -1, 0.0);
BENCHMARK_CAPTURE(BM_Effect, phaser, std::string("native:phaser"), -1, 0.0);
BENCHMARK_CAPTURE(BM_Effect, reverb_small, std::string("native:reverb"), 8, 0.0);
BENCHMARK_CAPTURE(BM_Effect, reverb_medium, std::string("native:reverb"), -1, 0.0);
BENCHMARK_CAPTURE(BM_Effect, reverb_large, std::string("native:reverb"), 8, 2.0);
BENCHMARK_CAPTURE(BM_Effect, mastering_no_lookahead, std::string("native:mastering"), -1, 0.0);
BENCHMARK_CAPTURE(BM_Effect, mastering_short_lookahead, std::string("native:mastering"), 10, 1.0);
BENCHMARK_CAPTURE(BM_Effect, mastering_long_lookahead, std::string("native:mastering"), 10, 2.0);
BENCHMARK(BM_ChainOfAllTen);

}  // namespace
}  // namespace tw
