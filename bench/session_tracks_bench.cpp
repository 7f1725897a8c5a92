// Track processing of one engine block at 44100 Hz and 512 frames: N tracks, each playing four
// stereo audio layers, rendered as the engine block renders them (every track's process, then
// the metronome moves on). Reports the block's cost as a share of its real-time budget
// (512 / 44100 s = 11.6 ms) and the cost per track, for 1 to 64 tracks. Also: making and freeing
// one track of eight cells with the preferences published (every layer slot of every cell reads
// the preferences).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_audio_config.h"
#include "runtime/preferences.h"
#include "bench_noise_layers.h"
#include "engine/audio_config.h"
#include "engine/metro.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"

namespace {

constexpr double kRate = 44100.0;
constexpr int kFrames = 512;
constexpr double kBudgetSeconds = kFrames / kRate;

struct Session {
  tw::bench::BenchAudioConfig audio{kRate, kFrames};
  std::unique_ptr<tw::Song> song = std::make_unique<tw::Song>();
  std::vector<tw::Track*> tracks;

  explicit Session(int trackCount, bool playing = true) {
    tw::ResetPreferencesForTesting();
    song->set_scene_count(1);
    song->audioCfg_ = &audio;
    song->metro->sampleRate = kRate;
    song->metro->set_bpm(120.0f, 1.0f);
    song->transportRunning.store(true);
    uint32_t seed = 12345;
    for (int t = 0; t < trackCount; ++t) {
      tw::Track* track = song->add_track(t, 0, 0, true);
      track->audioCfg_ = &audio;
      track->resizeBuffers(2, kFrames);
      track->resetInputBuffer();
      tw::bench::AddNoiseLayers(*song, *track, kRate, seed);
      if (playing) track->set_playing(true);
      tracks.push_back(track);
    }
  }

  void block() {
    for (tw::Track* t : tracks) t->process(kFrames, nullptr, 0);
    tw::Metro& m = *song->metro;
    const double perBar = std::max(1.0f, m.samplesPerBar.load());
    double pos = m.barFraction.load() * perBar + kFrames;
    while (pos >= perBar) {
      pos -= perBar;
      m.barNumber.fetch_add(1);
    }
    m.barPosition.store(static_cast<float>(pos));
    m.barFraction.store(static_cast<float>(pos / perBar));
  }
};

// range(1) 0: the same tracks stopped, which leaves the per-track work without the layer render.
void BM_TrackBlock(benchmark::State& state) {
  const int trackCount = static_cast<int>(state.range(0));
  const bool playing = state.range(1) != 0;
  Session session(trackCount, playing);
  for (int i = 0; i < 32; ++i) session.block();  // past the first blocks' set-up
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    session.block();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::ClobberMemory();
  }
  const double perBlock = seconds / static_cast<double>(state.iterations());
  state.counters["budget_pct"] = perBlock / kBudgetSeconds * 100.0;
  state.counters["us_per_track"] = perBlock * 1e6 / trackCount;
  state.counters["layers_playing"] = playing ? 4.0 * trackCount : 0.0;
}

BENCHMARK(BM_TrackBlock)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({16, 1})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Unit(benchmark::kMicrosecond);

// A new track of eight cells and its layer slots, then freed, as a track add or duplicate makes
// one.
void BM_NewTrack(benchmark::State& state) {
  tw::ResetPreferencesForTesting();
  tw::PublishPreferences(tw::SongSettings{});
  size_t layers = 0;
  for (auto _ : state) {
    auto track = std::make_unique<tw::Track>(0, 8, 0);
    layers = 0;
    for (const tw::Scene* cell : track->scenes) layers += cell ? cell->layers.size() : 0;
    benchmark::DoNotOptimize(track.get());
  }
  state.counters["layer_slots"] = static_cast<double>(layers);
  tw::ResetPreferencesForTesting();
}

BENCHMARK(BM_NewTrack)->Unit(benchmark::kMicrosecond);

}  // namespace
