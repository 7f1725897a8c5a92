// One engine block render (AudioServer::updateBuffers) at 44100 Hz and 512 frames over a real
// session: tracks each playing stereo audio layers of noise, the metronome running, an EQ and a
// reverb in the master slots, the output ring drained by the benchmark as the device callback
// would. Reports the thread CPU time of a block as a share of its real-time budget
// (512 / 44100 s = 11.6 ms): median and 99th percentile. In the same run the same session's clips
// are read and mixed alone, as many blocks (the floor under the tracks' share), and the session
// without tracks renders as many blocks: the difference of the engine's and the bare session's
// medians is the tracks' share, and its ratio to the floor's median is the engine's overhead.
// The three render in turn, one block each, so that the shared machine's busy spells weigh on
// all of them alike. The engine's page faults during its blocks are counted, and the process's
// memory on transparent huge pages is shown (the noise clips are reserved as loaded clips are).
//
// BM_EngineBlock/<tracks>/<layers>/<length> shows the growth with tracks, with layers per track
// (the k-th layer k bars long) and with the clips' length (a factor on every layer's bars). The
// clips of 64 tracks x 4 layers take 450 MiB at length 1; the largest case, length 8, takes
// 3.6 GiB, kept under 4 GiB because the machine's memory is shared.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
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
// Blocks timed per case: enough for a 99th percentile of 30 blocks, and fewer than the blocks
// the longest layer of the length-8 case lasts, so that those blocks all read material not read
// since it was made.
constexpr benchmark::IterationCount kBlocks = 3000;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct EngineSession {
  tw::AudioServer server;
  std::shared_ptr<tw::Song> song;

  explicit EngineSession(int trackCount, int layers = 4, int lengthFactor = 1) {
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
      tw::bench::AddNoiseLayers(*song, *track, kRate, seed, layers, lengthFactor);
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

  double clipMebibytes() const {
    size_t bytes = 0;
    for (const tw::AudioClip* clip : song->clipPool) bytes += clip->samples.size() * sizeof(float);
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
  }
};

// The floor under the tracks' share: a session's clips read and mixed as the block reads them,
// and nothing else. Each track's stereo streams are added, with a gain, into one stereo block
// buffer from their own read positions, which loop; the next track's samples are prefetched while
// one track mixes, as the engine does.
class PlainReads {
 public:
  // Each stream starts `startShare` of the way into its clip.
  explicit PlainReads(const tw::Song& song, double startShare = 0.0) {
    for (const tw::Track* track : song.tracks) {
      std::vector<Stream>& streams = tracks_.emplace_back();
      for (const tw::Layer* l : track->scenes[0]->layers) {
        if (l && l->clip && l->clip->channels == 2 && l->clip->frames > 0) {
          const auto frames = static_cast<size_t>(l->clip->frames);
          const auto start = static_cast<size_t>(static_cast<double>(frames) * startShare);
          streams.push_back({l->clip->samples.data(), frames, std::min(start, frames - 1)});
        }
      }
    }
  }

  void block() {
    if (!tracks_.empty()) prefetch(tracks_[0]);
    for (size_t k = 0; k < tracks_.size(); ++k) {
      if (k + 1 < tracks_.size()) prefetch(tracks_[k + 1]);
      std::fill(out0_.begin(), out0_.end(), 0.0f);
      std::fill(out1_.begin(), out1_.end(), 0.0f);
      for (Stream& st : tracks_[k]) {
        uint64_t i = 0;
        while (i < kFrames) {
          const uint64_t n = std::min<uint64_t>(kFrames - i, st.frames - st.pos);
          const float* __restrict x = st.x + st.pos * 2;
          float* __restrict o0 = out0_.data() + i;
          float* __restrict o1 = out1_.data() + i;
          for (uint64_t c = 0; c < n; ++c) {
            o0[c] += x[2 * c] * 0.7f;
            o1[c] += x[2 * c + 1] * 0.6f;
          }
          i += n;
          st.pos = (st.pos + n) % st.frames;
        }
      }
      benchmark::DoNotOptimize(out0_.data());
      benchmark::DoNotOptimize(out1_.data());
    }
  }

 private:
  struct Stream {
    const float* x = nullptr;
    size_t frames = 0;
    size_t pos = 0;
  };
  static void prefetch(const std::vector<Stream>& streams) {
    for (const Stream& st : streams) {
      const char* p = reinterpret_cast<const char*>(st.x + st.pos * 2);
      const char* end = reinterpret_cast<const char*>(st.x + std::min(st.pos + kFrames + 1, st.frames) * 2);
      for (; p < end; p += 64) __builtin_prefetch(p);
    }
  }
  std::vector<std::vector<Stream>> tracks_;
  std::vector<float> out0_ = std::vector<float>(kFrames);
  std::vector<float> out1_ = std::vector<float>(kFrames);
};

// The process's anonymous memory on transparent huge pages, in MiB (0 where unknown).
double HugePageMebibytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  double kib = 0.0;
  while (in >> key) {
    if (key == "AnonHugePages:" && in >> kib) return kib / 1024.0;
  }
  return 0.0;
}

// Page faults of the calling thread so far, minor and major.
long ThreadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

double Percentile(std::vector<double>& values, double p) {
  const size_t k = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

double BudgetPercent(double seconds) { return seconds / kBudgetSeconds * 100.0; }

void BM_EngineBlock(benchmark::State& state) {
  const int trackCount = static_cast<int>(state.range(0));
  const int layers = static_cast<int>(state.range(1));
  const int lengthFactor = static_cast<int>(state.range(2));
  EngineSession session(trackCount, layers, lengthFactor);
  // The floor reads the same clips from their middles, away from the samples the engine has just
  // read and left in the cache; the bare session has the master, its effects and the metronome alone. The three render in
  // turn, one block each, so that a busy spell of the shared machine weighs on all three alike.
  PlainReads plain(*session.song, 0.5);
  EngineSession bare(0);
  for (int i = 0; i < 32; ++i) {
    session.block();
    plain.block();
    bare.block();
  }
  const auto count = static_cast<size_t>(state.max_iterations);
  std::vector<double> seconds, plainSeconds, bareSeconds;
  seconds.reserve(count);
  plainSeconds.reserve(count);
  bareSeconds.reserve(count);
  long faults = 0;
  for (auto _ : state) {
    const long faults0 = ThreadPageFaults();
    double t0 = ThreadCpuSeconds();
    session.block();
    double t1 = ThreadCpuSeconds();
    faults += ThreadPageFaults() - faults0;
    seconds.push_back(t1 - t0);
    benchmark::ClobberMemory();
    t0 = ThreadCpuSeconds();
    plain.block();
    t1 = ThreadCpuSeconds();
    plainSeconds.push_back(t1 - t0);
    benchmark::ClobberMemory();
    t0 = ThreadCpuSeconds();
    bare.block();
    t1 = ThreadCpuSeconds();
    bareSeconds.push_back(t1 - t0);
    benchmark::ClobberMemory();
  }
  if (seconds.empty()) return;
  const double clipMebibytes = session.clipMebibytes();
  const double median = Percentile(seconds, 0.5);
  const double p99 = Percentile(seconds, 0.99);
  const double bareMedian = Percentile(bareSeconds, 0.5);
  const double tracks = std::max(median - bareMedian, 0.0);
  const double tracksP99 = std::max(p99 - bareMedian, 0.0);
  const double plainMedian = Percentile(plainSeconds, 0.5);
  const double plainP99 = Percentile(plainSeconds, 0.99);
  state.counters["budget_pct_median"] = BudgetPercent(median);
  state.counters["budget_pct_p99"] = BudgetPercent(p99);
  state.counters["p99_over_median"] = p99 / median;
  state.counters["tracks_pct_median"] = BudgetPercent(tracks);
  state.counters["tracks_pct_p99"] = BudgetPercent(tracksP99);
  state.counters["reads_pct_median"] = BudgetPercent(plainMedian);
  state.counters["reads_pct_p99"] = BudgetPercent(plainP99);
  state.counters["x_reads_median"] = plainMedian > 0.0 ? tracks / plainMedian : 0.0;
  state.counters["x_reads_p99"] = plainP99 > 0.0 ? tracksP99 / plainP99 : 0.0;
  state.counters["track_us"] = trackCount > 0 ? tracks / trackCount * 1e6 : 0.0;
  state.counters["layers_playing"] = static_cast<double>(layers * trackCount);
  state.counters["clip_MiB"] = clipMebibytes;
  state.counters["huge_MiB"] = HugePageMebibytes();
  state.counters["faults_per_block"] = static_cast<double>(faults) / static_cast<double>(seconds.size());
}

BENCHMARK(BM_EngineBlock)
    ->ArgNames({"tracks", "layers", "length"})
    ->Args({16, 4, 1})
    ->Args({32, 4, 1})
    ->Args({64, 1, 1})
    ->Args({64, 2, 1})
    ->Args({64, 4, 1})
    ->Args({64, 4, 4})
    ->Args({64, 4, 8})
    ->Iterations(kBlocks)
    ->Unit(benchmark::kMicrosecond);

// The floor on its own, for a profile of it: the same clips as BM_EngineBlock/64/4/1, read and
// mixed without the engine.
void BM_LayerReadsOnly(benchmark::State& state) {
  const int trackCount = static_cast<int>(state.range(0));
  EngineSession session(trackCount);  // only its clips are used: the engine renders nothing
  PlainReads plain(*session.song);
  for (int i = 0; i < 32; ++i) plain.block();
  std::vector<double> seconds;
  seconds.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    plain.block();
    seconds.push_back(ThreadCpuSeconds() - t0);
    benchmark::ClobberMemory();
  }
  if (seconds.empty()) return;
  state.counters["reads_pct_median"] = BudgetPercent(Percentile(seconds, 0.5));
  state.counters["reads_pct_p99"] = BudgetPercent(Percentile(seconds, 0.99));
  state.counters["layers_playing"] = 4.0 * static_cast<double>(trackCount);
}

BENCHMARK(BM_LayerReadsOnly)->Arg(64)->Iterations(kBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
