// Cost of the audio callback for one 512-frame stereo block at 44100 Hz (capture, output ring,
// play), as nanoseconds and as a share of the block period. Reported per run: the median and
// the 99.9th percentile of the individually timed callbacks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/audio_server.h"

namespace {

constexpr unsigned long kFrames = 512;
constexpr double kRate = 44100.0;
constexpr double kBlockPeriodNs = kFrames / kRate * 1e9;

// What the engine render does to publish a block.
void Publish(tw::AudioServer& s) {
  const uint64_t w = s.outputWriteIndex.load(std::memory_order_relaxed);
  const int slot = static_cast<int>(w % tw::AudioServer::kRingSize);
  float** ch = s.outputSlots[static_cast<size_t>(slot)];
  ch[0][0] = 0.5f;
  ch[1][0] = -0.5f;
  s.lastOutputSlotWritten.store(slot);
  s.outputWriteIndex.fetch_add(1, std::memory_order_release);
}

// Arg 0: plain playback. Arg 1: the save-time fade and the recovery fade both active, the
// callback's slowest per-frame path.
void BM_AudioCallbackStereoBlock(benchmark::State& state) {
  const bool fading = state.range(0) != 0;
  tw::AudioServer server;
  server.init(static_cast<uint64_t>(kRate), kFrames, 2, 2);
  server.streamInputChannels.store(2);
  server.streamOutputChannels.store(2);
  server.engineEnabled.store(1);
  tw::AudioStreamState& st = tw::GetAudioStreamState();
  st.streamRunning.store(1);

  std::vector<float> in(kFrames * 2, 0.25f);
  std::vector<float> out(kFrames * 2, 0.0f);
  PaStreamCallbackTimeInfo time{};
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (int i = 0; i < 4; ++i) Publish(server);

  for (auto _ : state) {
    Publish(server);
    if (fading) {
      st.outputFadeState.store(-1);
      st.outputFadeFramesLeft.store(2048);
      server.fadeInBlocksLeft.store(1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    tw::audioStreamCallback(in.data(), out.data(), kFrames, &time, 0, &server);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out.data());
    server.inputReadIndex.store(server.inputWriteIndex.load());
    if (samples.size() < samples.capacity()) {
      samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
  }
  st.outputFadeState.store(0);
  st.outputFadeFramesLeft.store(0);
  st.streamRunning.store(0);

  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  const double p999 = samples[std::min(samples.size() - 1, samples.size() * 999 / 1000)];
  state.counters["median_ns"] = median;
  state.counters["p99.9_ns"] = p999;
  state.counters["median_pct_of_block"] = median / kBlockPeriodNs * 100.0;
  state.counters["p99.9_pct_of_block"] = p999 / kBlockPeriodNs * 100.0;
  if (server.underrunCount.load() != 0) state.SkipWithError("underrun during the benchmark");
}

BENCHMARK(BM_AudioCallbackStereoBlock)->Arg(0)->Arg(1);

}  // namespace
