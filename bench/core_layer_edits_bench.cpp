// Layer edits through the real core loop, as a share of one engine block: a pass that takes a
// batch of 256 layer value edits (volume, pan, gain, fades, tune over 16 layers, each recorded
// in history), and one spread of a layer over the following cells. Only the pass is timed;
// posting the commands and resetting the cells are not. The counters "share_of_64" and
// "share_of_512" divide the pass time by a 64- and a 512-frame block at 48 kHz.
// BM_ResidentMemoryAfterSpreads reports what 256 spreads, each kept in history, add to the
// resident memory ("resident_MB"; the history keeps the last 128).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_ui_events.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history_action.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kLayers = 16;
constexpr int kBatch = 256;

// A session of one track with material, and the core loop that edits it. The per-user folder
// points at a fresh temporary folder for the benchmark's lifetime.
class Session {
 public:
  explicit Session(int scenes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-layer-bench-XXXXXX").string();
    folder_ = mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
    setenv("LOCALAPPDATA", folder_.c_str(), 1);
    tw::HistoryResourceDiscarders discarders;
    discarders.deleteScene = [](tw::Scene* cell) { delete cell; };
    tw::SetHistoryResourceDiscarders(discarders);
    tw::CreateUiBuses();
    song_ = std::make_unique<tw::Song>();
    song_->set_scene_count(scenes);
    song_->add_track(0, 0, 0, false);
    core_ = std::make_unique<tw::CoreThread>(song_.get(), nullptr, nullptr);
    loop_ = std::make_unique<tw::CoreLoop>(*core_);
  }
  ~Session() {
    loop_.reset();
    core_.reset();
    song_.reset();
    tw::DestroyUiBuses();
    tw::SetHistoryResourceDiscarders(tw::HistoryResourceDiscarders{});
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  tw::Layer* addLayer(int scene, int frames) {
    std::lock_guard lock(song_->structureMutex);
    tw::AudioClip* clip =
        song_->create_AudioClip(std::vector<float>(static_cast<size_t>(frames) * 2, 0.1f), 2, frames, 48000, -1);
    tw::Layer* layer = song_->get_scene(0, scene)->add_layer();
    layer->clip = clip;
    layer->set_start_point(0.0f);
    layer->set_end_point(static_cast<float>(frames - 1));
    layer->slotFree = false;
    return layer;
  }
  void post(const tw::CoreCommand& command) {
    tw::CoreCommand c = command;
    if (!tw::TryPostCoreCommand(c)) tw::ReleaseCoreCommand(c);
  }
  // Runs one pass and returns its wall time in seconds.
  double timedPass() {
    const auto start = std::chrono::steady_clock::now();
    loop_->runPass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  void drainEvents() { tw::bench::DrainUiEvents(); }
  tw::Song& song() { return *song_; }

 private:
  std::string folder_;
  std::unique_ptr<tw::Song> song_;
  std::unique_ptr<tw::CoreThread> core_;
  std::unique_ptr<tw::CoreLoop> loop_;
};

// The timed pass per iteration over the length of one block.
void ReportShares(benchmark::State& state) {
  const auto kPerBlock = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["share_of_64"] = benchmark::Counter(64.0 / kRate, kPerBlock);
  state.counters["share_of_512"] = benchmark::Counter(512.0 / kRate, kPerBlock);
}

template <class P>
tw::CoreCommand LayerCommand(int32_t layerId, P payload) {
  payload.trackId = 0;
  payload.sceneIndex = 0;
  payload.layerId = layerId;
  return tw::CoreCommand(payload);
}

tw::CoreCommand ValueEdit(int i, int32_t layerId, bool flip) {
  const float v = flip ? 0.4f : 0.6f;
  switch (i % 5) {
    case 0: {
      tw::cmd::LayerSetVolume p{};
      p.volume = v;
      return LayerCommand(layerId, p);
    }
    case 1: {
      tw::cmd::LayerSetPan p{};
      p.pan01 = v;
      return LayerCommand(layerId, p);
    }
    case 2: {
      tw::cmd::LayerSetGain p{};
      p.gain = v;
      return LayerCommand(layerId, p);
    }
    case 3: {
      tw::cmd::LayerSetFadeIn p{};
      p.fadeIn = flip ? 100.0f : 200.0f;
      return LayerCommand(layerId, p);
    }
    default: {
      tw::cmd::LayerSetTune p{};
      p.semitones = flip ? 1.0 : 2.0;
      return LayerCommand(layerId, p);
    }
  }
}

// 256 edits over 16 layers: each layer and value kind appears several times, and the loop keeps
// only the latest of each, as it does for a burst of slider moves.
void BM_LayerValueEditBatch(benchmark::State& state) {
  Session session(4);
  std::vector<int32_t> ids;
  for (int i = 0; i < kLayers; ++i) ids.push_back(session.addLayer(0, 48000)->Id);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    for (int i = 0; i < kBatch; ++i) session.post(ValueEdit(i, ids[static_cast<size_t>(i / 5 % kLayers)], flip));
    state.SetIterationTime(session.timedPass());
    session.drainEvents();
  }
  ReportShares(state);
}

// A 4-bar layer spread over the seven cells that follow it, the whole track recorded first.
void BM_LayerSpreadOverFollowingCells(benchmark::State& state) {
  Session session(8);
  tw::Layer* source = session.addLayer(0, 4 * 96000);
  source->OriginalBars = 8.0;
  source->UseSelection = false;
  tw::cmd::LayerSpread spread{};
  spread.trackId = 0;
  spread.sceneIndex = 0;
  spread.layerId = source->Id;
  spread.overFollowingCells = true;
  for (auto _ : state) {
    session.post(tw::CoreCommand(spread));
    state.SetIterationTime(session.timedPass());
    session.drainEvents();
    std::lock_guard lock(session.song().structureMutex);
    tw::Track* track = session.song().get_track_by_id(0);
    for (size_t s = 1; s < track->scenes.size(); ++s) {
      for (tw::Layer* l : track->scenes[s]->layers) {
        if (l && !l->slotFree) track->scenes[s]->remove_layer(l);
      }
    }
    source->UseSelection = false;
  }
  ReportShares(state);
}

double ResidentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// 256 spreads of a 4-bar layer over the seven cells after it; between two spreads the slices
// are taken out of the cells directly, so each spread is recorded again.
void BM_ResidentMemoryAfterSpreads(benchmark::State& state) {
  for (auto _ : state) {
    Session session(8);
    tw::Layer* source = session.addLayer(0, 4 * 96000);
    source->OriginalBars = 8.0;
    tw::cmd::LayerSpread spread{};
    spread.trackId = 0;
    spread.sceneIndex = 0;
    spread.layerId = source->Id;
    spread.overFollowingCells = true;
    session.timedPass();
    session.drainEvents();
    const double before = ResidentMegabytes();
    for (int i = 0; i < 256; ++i) {
      source->UseSelection = false;
      session.post(tw::CoreCommand(spread));
      session.timedPass();
      session.drainEvents();
      std::lock_guard lock(session.song().structureMutex);
      tw::Track* track = session.song().get_track_by_id(0);
      for (size_t s = 1; s < track->scenes.size(); ++s) {
        for (tw::Layer* l : track->scenes[s]->layers) {
          if (l && !l->slotFree) track->scenes[s]->remove_layer(l);
        }
      }
    }
    state.counters["resident_MB"] = ResidentMegabytes() - before;
  }
}

}  // namespace

BENCHMARK(BM_ResidentMemoryAfterSpreads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerValueEditBatch)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerSpreadOverFollowingCells)->UseManualTime()->Unit(benchmark::kMicrosecond);
