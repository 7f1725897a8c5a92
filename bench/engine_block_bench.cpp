// One engine block render (AudioServer::updateBuffers) at 44100 Hz and 512 frames over a real
// session: 64 tracks, each playing four stereo audio layers, the metronome running, an EQ and a
// reverb in the master slots, the output ring drained by the benchmark as the device callback
// would. Reports the thread CPU time of a block as a share of its real-time budget
// (512 / 44100 s = 11.6 ms): median and 99th percentile. The same session without tracks then
// renders as many blocks: the difference of the two medians is the tracks' share, and that share
// over the track count the cost of one track in microseconds. A second benchmark reads and
// mixes the same clips alone, the floor under the tracks' share.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/preferences.h"
#include "bench_noise_layers.h"
#include "dsp/effects/native_effect_catalog.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "plugins/plugin_factory.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"

namespace {

constexpr double kRate = 44100.0;
constexpr uint64_t kFrames = 512;
constexpr double kBudgetSeconds = static_cast<double>(kFrames) / kRate;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct EngineSession {
  tw::AudioServer server;
  std::shared_ptr<tw::Song> song;

  explicit EngineSession(int trackCount) {
    tw::ResetPreferencesForTesting();
    server.init(static_cast<uint64_t>(kRate), kFrames, 2, 2);
    song = std::make_shared<tw::Song>();
    song->set_scene_count(1);
    song->audioCfg_ = &server;
    song->metro->sampleRate = kRate;
    song->metro->set_bpm(120.0f, 1.0f);
    song->transportRunning.store(true);
    uint32_t seed = 12345;
    for (int t = 0; t < trackCount; ++t) {
      tw::Track* track = song->add_track(t, 0, 0, true);
      tw::bench::AddNoiseLayers(*song, *track, kRate, seed);
      track->set_playing(true);
    }
    // Two built-in effects in the master's insert slots, started as the transport starts them.
    int slot = 0;
    for (const char* id : {"native:eq", "native:reverb"}) {
      song->master->loadVSTPlugin("/bench/none.dll", slot);  // makes the slot's holder only
      tw::PluginFactory* holder = song->master->plugin_slot(slot);
      std::shared_ptr<tw::IPlugin> effect = tw::CreateNativeEffect(id, holder, static_cast<int>(kRate), kFrames);
      effect->transportPlay();
      holder->adoptPlugin(std::move(effect));
      ++slot;
    }
    song->metro->playing.store(true);
    server.setSong(song);
  }
  ~EngineSession() { server.setSong(nullptr); }

  void block() {
    server.outputReadIndex.store(server.outputWriteIndex.load());
    server.updateBuffers();
  }
};

double Percentile(std::vector<double>& values, double p) {
  const size_t k = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

void BM_EngineBlock(benchmark::State& state) {
  const int trackCount = static_cast<int>(state.range(0));
  EngineSession session(trackCount);
  for (int i = 0; i < 32; ++i) session.block();  // past the first blocks' set-up
  std::vector<double> seconds;
  seconds.reserve(1 << 16);
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    session.block();
    seconds.push_back(ThreadCpuSeconds() - t0);
    benchmark::ClobberMemory();
  }
  if (seconds.empty()) return;
  // The same number of blocks of the master, its effects and the metronome alone, after the
  // framework's timing ended and after the timed run, so that neither session evicts the other's
  // state.
  std::vector<double> bareSeconds;
  bareSeconds.reserve(seconds.size());
  {
    EngineSession bare(0);
    for (int i = 0; i < 32; ++i) bare.block();
    for (size_t i = 0; i < seconds.size(); ++i) {
      const double t0 = ThreadCpuSeconds();
      bare.block();
      bareSeconds.push_back(ThreadCpuSeconds() - t0);
      benchmark::ClobberMemory();
    }
  }
  const double median = Percentile(seconds, 0.5);
  const double tracks = std::max(median - Percentile(bareSeconds, 0.5), 0.0);
  state.counters["budget_pct_median"] = median / kBudgetSeconds * 100.0;
  state.counters["budget_pct_p99"] = Percentile(seconds, 0.99) / kBudgetSeconds * 100.0;
  state.counters["tracks_pct_median"] = tracks / kBudgetSeconds * 100.0;
  state.counters["track_us"] = trackCount > 0 ? tracks / trackCount * 1e6 : 0.0;
  state.counters["layers_playing"] = 4.0 * static_cast<double>(trackCount);
}

BENCHMARK(BM_EngineBlock)->Arg(64)->Unit(benchmark::kMicrosecond);

// The floor under the tracks' share: the same session's clips read and mixed as the block reads
// them, and nothing else. Each track's four stereo streams are added, with a gain, into one
// stereo block buffer from their own read positions, which loop; the next track's samples are
// prefetched while one track mixes, as the engine does. Reported as a share of the block budget.
void BM_LayerReadsOnly(benchmark::State& state) {
  const int trackCount = static_cast<int>(state.range(0));
  EngineSession session(trackCount);  // only its clips are used: the engine renders nothing
  struct Stream {
    const float* x = nullptr;
    size_t frames = 0;
    size_t pos = 0;
  };
  std::vector<std::vector<Stream>> tracks;
  for (tw::Track* track : session.song->tracks) {
    std::vector<Stream>& streams = tracks.emplace_back();
    for (tw::Layer* l : track->scenes[0]->layers) {
      if (l && l->clip && l->clip->channels == 2 && l->clip->frames > 0) {
        streams.push_back({l->clip->samples.data(), static_cast<size_t>(l->clip->frames), 0});
      }
    }
  }
  std::vector<float> out0(kFrames), out1(kFrames);
  auto prefetch = [](const std::vector<Stream>& streams) {
    for (const Stream& st : streams) {
      const char* p = reinterpret_cast<const char*>(st.x + st.pos * 2);
      const char* end = reinterpret_cast<const char*>(st.x + std::min(st.pos + kFrames + 1, st.frames) * 2);
      for (; p < end; p += 64) __builtin_prefetch(p);
    }
  };
  auto block = [&] {
    if (!tracks.empty()) prefetch(tracks[0]);
    for (size_t k = 0; k < tracks.size(); ++k) {
      if (k + 1 < tracks.size()) prefetch(tracks[k + 1]);
      std::fill(out0.begin(), out0.end(), 0.0f);
      std::fill(out1.begin(), out1.end(), 0.0f);
      for (Stream& st : tracks[k]) {
        uint64_t i = 0;
        while (i < kFrames) {
          const uint64_t n = std::min<uint64_t>(kFrames - i, st.frames - st.pos);
          const float* __restrict x = st.x + st.pos * 2;
          float* __restrict o0 = out0.data() + i;
          float* __restrict o1 = out1.data() + i;
          for (uint64_t c = 0; c < n; ++c) {
            o0[c] += x[2 * c] * 0.7f;
            o1[c] += x[2 * c + 1] * 0.6f;
          }
          i += n;
          st.pos = (st.pos + n) % st.frames;
        }
      }
      benchmark::DoNotOptimize(out0.data());
      benchmark::DoNotOptimize(out1.data());
    }
  };
  for (int i = 0; i < 32; ++i) block();
  std::vector<double> seconds;
  seconds.reserve(1 << 16);
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    block();
    seconds.push_back(ThreadCpuSeconds() - t0);
    benchmark::ClobberMemory();
  }
  if (seconds.empty()) return;
  state.counters["reads_pct_median"] = Percentile(seconds, 0.5) / kBudgetSeconds * 100.0;
  state.counters["reads_pct_p99"] = Percentile(seconds, 0.99) / kBudgetSeconds * 100.0;
  state.counters["layers_playing"] = 4.0 * static_cast<double>(trackCount);
}

BENCHMARK(BM_LayerReadsOnly)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
