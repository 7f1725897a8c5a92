// Core-thread cost of the session history: a track volume edit recorded and undone with both
// stacks full (the undo command's publication included), a 128-step history jump, and the
// structural steps (a track removed and restored, a cell cleared and restored, a track cleared
// and restored in each quantize mode). Each case also reports its share of one 512-frame block
// at 44.1 kHz ("block512"), the time the core thread has to render one block ahead.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bench_ui_events.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/loop/core_dispatch.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "core/history/session_history_apply.h"
#include "core/history/session_history_recorder.h"
#include "engine/audio_server.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace {

constexpr double kBlockSeconds = 512.0 / 44100.0;
constexpr int kTracks = 8;
constexpr int kScenes = 8;

// A song with material in every cell of every track, a core thread that never starts, and one
// loop whose history the cases use.
struct HistoryBench {
  explicit HistoryBench(int quantizeMode = 0) {
    tw::ClearRuntimeContext();
    tw::ResetPreferencesForTesting();
    tw::CreateUiBuses();
    song = std::make_unique<tw::Song>();
    song->set_scene_count(kScenes);
    song->refresh_scene_names();
    for (int i = 0; i < kTracks; ++i) song->add_track(i, 0, quantizeMode, false);
    song->renumber_tracks();
    std::lock_guard lock(song->structureMutex);
    for (tw::Track* track : song->tracks) {
      for (tw::Scene* cell : track->scenes) {
        for (int layer = 0; layer < 2; ++layer) {
          tw::AudioClip* clip = song->create_AudioClip(std::vector<float>(2 * 4410, 0.1f), 2, 4410, 44100, -1);
          cell->add_layer_from_pool(clip->id);
        }
      }
    }
    audio = std::make_unique<tw::AudioServer>();
    core = std::make_unique<tw::CoreThread>(song.get(), audio.get(), nullptr);
    loop = std::make_unique<tw::CoreLoop>(*core);
  }
  ~HistoryBench() {
    drainEvents();
    loop.reset();
    core.reset();
    song.reset();
    audio.reset();
    tw::DestroyUiBuses();
  }

  void drainEvents() { tw::bench::DrainUiEvents(); }

  void dispatch(tw::CoreCommand command) {
    tw::CoreDispatchContext ctx{*core, *loop, song.get(), false};
    tw::DispatchCoreCommand(ctx, command);
    tw::ReleaseCoreCommand(command);
  }

  // Fills the undo stack with `count` value records over tracks 1.. (track 0 is the timed one).
  void fillUndo(int count) {
    constexpr tw::TrackMixParam kParams[] = {tw::TrackMixParam::kPan, tw::TrackMixParam::kGain,
                                             tw::TrackMixParam::kFeedback};
    for (int i = 0; i < count; ++i) {
      tw::Track* track = song->tracks[static_cast<size_t>(1 + i % (kTracks - 1))];
      loop->recorder().recordTrackMixValue(track, kParams[i % 3], 0.5f, 0.25f + 0.001f * static_cast<float>(i), -1,
                                           false);
    }
  }

  std::unique_ptr<tw::Song> song;
  std::unique_ptr<tw::AudioServer> audio;
  std::unique_ptr<tw::CoreThread> core;
  std::unique_ptr<tw::CoreLoop> loop;
};

void ReportBlockShare(benchmark::State& state) {
  state.counters["block512"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ValueEditAndUndoWithFullStacks(benchmark::State& state) {
  HistoryBench bench;
  bench.fillUndo(128);
  tw::Track* track = bench.song->tracks[0];
  float value = 0.5f;
  for (auto _ : state) {
    const float before = track->volume.load();
    value = value > 0.9f ? 0.1f : value + 0.01f;
    track->set_volume(value);
    bench.loop->recorder().recordTrackMixValue(track, tw::TrackMixParam::kVolume, before, value, -1, false);
    bench.dispatch(tw::CoreCommand(tw::cmd::SessionUndo{}));
    state.PauseTiming();
    bench.drainEvents();
    if (bench.loop->history().undoStack().size() < 127) bench.fillUndo(1);
    state.ResumeTiming();
  }
  ReportBlockShare(state);
}
BENCHMARK(BM_ValueEditAndUndoWithFullStacks);

// A batch of 256 value edits onto a full undo stack: every push drops the oldest record.
void BM_BatchOfEditsAtTheCap(benchmark::State& state) {
  HistoryBench bench;
  bench.fillUndo(128);
  for (auto _ : state) {
    bench.fillUndo(256);
    state.PauseTiming();
    bench.drainEvents();
    state.ResumeTiming();
  }
  ReportBlockShare(state);
}
BENCHMARK(BM_BatchOfEditsAtTheCap);

void BM_HistoryJump128(benchmark::State& state) {
  HistoryBench bench;
  bench.fillUndo(128);
  bool redo = false;
  for (auto _ : state) {
    tw::cmd::SessionHistoryJump jump;
    jump.redo = redo;
    jump.steps = 128;
    jump.revision = bench.loop->history().revision();
    jump.sessionGeneration = bench.song->projectSessionGeneration.load();
    bench.dispatch(tw::CoreCommand(jump));
    redo = !redo;
    state.PauseTiming();
    bench.drainEvents();
    state.ResumeTiming();
  }
  ReportBlockShare(state);
}
BENCHMARK(BM_HistoryJump128);

// Applies `record` and then its opposite: one structural undo and its redo.
void ApplyBothWays(HistoryBench& bench, tw::SessionHistoryAction& record) {
  tw::SessionHistoryAction opposite;
  if (!tw::applySessionHistoryAction(*bench.core, record, opposite)) return;
  record = tw::SessionHistoryAction{};
  tw::applySessionHistoryAction(*bench.core, opposite, record);
}

void BM_TrackRemoveAndRestore(benchmark::State& state) {
  HistoryBench bench;
  tw::SessionHistoryAction record;
  record.kind = tw::SessionHistoryKind::TrackRemove;
  record.track = bench.song->tracks[3];
  record.trackId = record.track->id;
  for (auto _ : state) {
    ApplyBothWays(bench, record);
    state.PauseTiming();
    bench.drainEvents();
    state.ResumeTiming();
  }
  ReportBlockShare(state);
}
BENCHMARK(BM_TrackRemoveAndRestore);

void BM_CellClearAndRestore(benchmark::State& state) {
  HistoryBench bench;
  tw::Track* track = bench.song->tracks[2];
  for (auto _ : state) {
    tw::SessionHistoryAction record;
    record.kind = tw::SessionHistoryKind::CellRestore;
    record.track = track;
    record.trackId = track->id;
    record.sceneIndex = 1;
    {
      std::lock_guard lock(bench.song->structureMutex);
      record.retainedCell = tw::cloneCellForHistory(track, 1);
    }
    ApplyBothWays(bench, record);
    state.PauseTiming();
    bench.drainEvents();
    state.ResumeTiming();
  }
  ReportBlockShare(state);
}
BENCHMARK(BM_CellClearAndRestore);

void BM_TrackClearAndRestore(benchmark::State& state) {
  HistoryBench bench(static_cast<int>(state.range(0)));
  tw::Track* track = bench.song->tracks[4];
  for (auto _ : state) {
    tw::SessionHistoryAction record;
    record.kind = tw::SessionHistoryKind::TrackCellsRestore;
    record.track = track;
    record.trackId = track->id;
    record.currentScene = track->currentSceneIndex;
    {
      std::lock_guard lock(bench.song->structureMutex);
      tw::replaceTrackCellsWithEmpty(track, record.retainedCells);
    }
    ApplyBothWays(bench, record);
    // Put the material back for the next round.
    tw::SessionHistoryAction restore;
    tw::applySessionHistoryAction(*bench.core, record, restore);
    state.PauseTiming();
    bench.drainEvents();
    state.ResumeTiming();
  }
  ReportBlockShare(state);
}
BENCHMARK(BM_TrackClearAndRestore)->DenseRange(0, 3)->ArgName("quantize");

}  // namespace
