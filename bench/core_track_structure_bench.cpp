// The heavy track structure commands as the core thread runs them, each as a share of one
// engine block at 48000 Hz: adding a track built ahead on the UI thread (TrackAddCoreCommit),
// deleting a track while the engine runs, with the at-once refill of the output ring that
// follows the delete, and duplicating a track whose 8 cells hold 2 audio layers each, with 0 or
// 8 built-in effects (with effects the stream would stop and their state goes to temporary
// files; the loads themselves run later on the queue). 16 tracks of 8 scenes; 64- and 512-frame
// blocks.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_still_clock.h"
#include "bench_temp_folder.h"
#include "runtime/preferences.h"
#include "bus/core_command.h"
#include "bus/prepared_track_payload.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_dispatch.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/plugin_work/plugin_snapshot_files.h"
#include "core/history/session_history_action.h"
#include "dsp/effects/native_effect_catalog.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "plugins/plugin_factory.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kTracks = 16;
constexpr int kScenes = 8;

using tw::bench::StillClock;

struct Session {
  tw::AudioServer server;
  std::shared_ptr<tw::Song> song;
  StillClock clock;
  std::unique_ptr<tw::CoreThread> core;
  std::unique_ptr<tw::CoreLoop> loop;

  explicit Session(uint64_t frames) {
    tw::ResetPreferencesForTesting();
    tw::HistoryResourceDiscarders discarders;
    discarders.deleteTrack = [](tw::Track* t) { delete t; };
    discarders.deleteScene = [](tw::Scene* s) { delete s; };
    tw::SetHistoryResourceDiscarders(discarders);
    server.init(static_cast<uint64_t>(kRate), frames, 2, 2);
    song = std::make_shared<tw::Song>();
    song->set_scene_count(kScenes);
    song->audioCfg_ = &server;
    song->metro->sampleRate = kRate;
    for (int t = 0; t < kTracks; ++t) song->add_track(t, 0, 0, true);
    server.setSong(song);
    core = std::make_unique<tw::CoreThread>(song.get(), &server, nullptr, clock);
    loop = std::make_unique<tw::CoreLoop>(*core);
  }
  ~Session() {
    loop.reset();
    core.reset();
    server.setSong(nullptr);
    tw::SetHistoryResourceDiscarders(tw::HistoryResourceDiscarders{});
  }

  void setEngineRunning(bool running) {
    server.engineEnabled.store(running ? 1 : 0);
    server.streamActive.store(running ? 1 : 0);
  }

  void dispatch(tw::CoreCommand command) {
    tw::CoreDispatchContext ctx{*core, *loop, song.get(), server.engineEnabled.load() != 0};
    tw::DispatchCoreCommand(ctx, command);
    tw::ReleaseCoreCommand(command);
  }

  // Drops what history keeps (the deleted tracks with it), as a long session's cap would.
  void forgetHistory() { loop->history().undoStack().clear(); }
};

tw::CoreCommand AddPrepared() {
  auto payload = std::make_shared<tw::ui_cmd::PreparedTrackPayload>();
  payload->track = new tw::Track(-1, kScenes, 0);
  payload->destroy = [](tw::Track* t) { delete t; };
  tw::cmd::TrackAdd p;
  p.trackId = -1;
  p.insertIndex = -1;
  p.monitorStyle = 2;
  p.prepared = tw::HeapBox<std::shared_ptr<tw::ui_cmd::PreparedTrackPayload>>::make(std::move(payload));
  return tw::CoreCommand(p);
}

tw::CoreCommand DeleteLast(const tw::Song& song) {
  tw::cmd::TrackDelete p;
  p.trackId = song.tracks.back()->id;
  return tw::CoreCommand(p);
}

void Report(benchmark::State& state, double totalSeconds, uint64_t frames) {
  const double block = static_cast<double>(frames) / kRate;
  const double mean = state.iterations() > 0 ? totalSeconds / static_cast<double>(state.iterations()) : 0.0;
  state.counters["block_share_pct"] = mean / block * 100.0;
  state.counters["mean_us"] = mean * 1e6;
}

void BM_TrackAddCoreCommit(benchmark::State& state) {
  const uint64_t frames = static_cast<uint64_t>(state.range(0));
  Session session(frames);
  session.setEngineRunning(false);
  double total = 0.0;
  for (auto _ : state) {
    tw::CoreCommand add = AddPrepared();  // the UI thread's share, not timed
    const auto t0 = std::chrono::steady_clock::now();
    session.dispatch(add);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    total += seconds;
    session.dispatch(DeleteLast(*session.song));
    session.forgetHistory();
  }
  Report(state, total, frames);
}

void BM_TrackDeleteWithRefill(benchmark::State& state) {
  const uint64_t frames = static_cast<uint64_t>(state.range(0));
  Session session(frames);
  double total = 0.0;
  for (auto _ : state) {
    session.setEngineRunning(false);
    session.dispatch(AddPrepared());
    session.forgetHistory();
    // The callback has played everything: the refill renders its whole lead.
    session.server.outputReadIndex.store(session.server.outputWriteIndex.load());
    session.setEngineRunning(true);
    const auto t0 = std::chrono::steady_clock::now();
    session.dispatch(DeleteLast(*session.song));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    total += seconds;
    session.forgetHistory();
  }
  session.setEngineRunning(false);
  Report(state, total, frames);
}

// Gives track 0 two audio layers in every cell and `effects` built-in effects.
void DressSource(tw::Song& song, int effects) {
  std::lock_guard lock(song.structureMutex);
  tw::Track* track = song.get_track_by_id(0);
  for (tw::Scene* cell : track->scenes) {
    for (int i = 0; i < 2; ++i) {
      std::vector<float> samples(48000, 0.25f);
      tw::AudioClip* clip = song.create_AudioClip(std::move(samples), 1, 48000, 48000, -1);
      tw::Layer* layer = cell->add_layer();
      layer->clip = clip;
      layer->set_start_point(0.0f);
      layer->set_end_point(47999.0f);
      layer->slotFree = false;
    }
  }
  const char* const kinds[] = {"native:eq", "native:compressor", "native:delay", "native:reverb"};
  for (int slot = 0; slot < effects; ++slot) {
    tw::PluginFactory* holder = track->plugin_slot_holder(slot);
    auto effect = tw::CreateNativeEffect(kinds[slot % 4], holder, static_cast<int>(kRate), 256);
    holder->adoptPlugin(std::shared_ptr<tw::IPlugin>(std::move(effect)));
  }
}

// Watches the engine's enabled flag from its own thread and keeps the first and the last time
// it saw the engine paused: the stream's stopped stretch of one command, to within the watch's
// polling gap.
class PauseWatch {
 public:
  explicit PauseWatch(const tw::AudioServer& server) : server_(server), thread_([this] { run(); }) {}
  ~PauseWatch() {
    stop_.store(true);
    thread_.join();
  }
  void reset() {
    first_.store(0);
    last_.store(0);
  }
  // Seconds between the first and the last sight of the pause since reset(); 0 when not seen.
  double stoppedSeconds() const {
    const int64_t first = first_.load();
    return first == 0 ? 0.0 : static_cast<double>(last_.load() - first) * 1e-9;
  }

 private:
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void run() {
    while (!stop_.load(std::memory_order_relaxed)) {
      if (server_.engineEnabled.load() == 0) {
        const int64_t now = Now();
        int64_t unset = 0;
        first_.compare_exchange_strong(unset, now);
        last_.store(now);
      }
    }
  }
  const tw::AudioServer& server_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> first_{0};
  std::atomic<int64_t> last_{0};
  std::thread thread_;
};

void BM_TrackDuplicate(benchmark::State& state) {
  const uint64_t frames = static_cast<uint64_t>(state.range(0));
  const bool running = state.range(2) != 0;
  const tw::bench::TempFolder folder("tw-bench-dup");
  ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  {
    Session session(frames);
    session.setEngineRunning(running);
    DressSource(*session.song, static_cast<int>(state.range(1)));
    double total = 0.0;
    std::vector<double> stopped;
    std::unique_ptr<PauseWatch> watch;
    if (running) watch = std::make_unique<PauseWatch>(session.server);
    for (auto _ : state) {
      tw::cmd::TrackDuplicate p;
      p.srcTrackId = 0;
      p.insertPosition = -1;
      if (watch) watch->reset();
      const auto t0 = std::chrono::steady_clock::now();
      session.dispatch(tw::CoreCommand(p));
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.SetIterationTime(seconds);
      total += seconds;
      if (watch) stopped.push_back(watch->stoppedSeconds());
      for (const tw::PendingPluginLoad& load : session.core->pendingPluginLoads) {
        tw::CleanupPendingPluginSnapshotFile_(load.trackId, load.slot, load.snapshotPath, load.deleteSnapshotAfter);
      }
      session.core->pendingPluginLoads.clear();
      tw::cmd::TrackDelete remove;
      remove.trackId = session.song->tracks[1]->id;
      session.dispatch(tw::CoreCommand(remove));
      session.forgetHistory();
    }
    watch.reset();
    session.setEngineRunning(false);
    Report(state, total, frames);
    if (!stopped.empty()) {
      std::sort(stopped.begin(), stopped.end());
      state.counters["stopped_median_ms"] = stopped[stopped.size() / 2] * 1e3;
      state.counters["stopped_max_ms"] = stopped.back() * 1e3;
    }
  }
}

// Fixed iteration counts: only the command is timed, and the untimed undo of each one (a delete
// or an add, and dropping the history) costs ten to twenty times as much, so a count grown until
// the timed part fills the minimum time ran for minutes, longer still with repetitions.
BENCHMARK(BM_TrackAddCoreCommit)->Arg(64)->Arg(512)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackDeleteWithRefill)
    ->Arg(64)
    ->Arg(512)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
// The third argument runs the engine (no device): the command then stops and restarts the
// stream, and the stopped stretch is reported.
BENCHMARK(BM_TrackDuplicate)
    ->Args({64, 0, 0})
    ->Args({512, 0, 0})
    ->Args({512, 8, 0})
    ->Args({512, 8, 1})
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
