// How long each session edit of the page holds the core thread, at 16 tracks x 32 scenes and at
// 64 x 64 (tracks in one-bar quantize mode, 128 layer slots a cell): the request runs as the page
// sends it (its UI-thread share, untimed), then the core pass that takes the edit is timed, and
// after it the undo and the redo of that edit, each in a pass of its own. An untimed undo puts the
// session back for the next round, so every edit finds the record of the round before on the
// redo stack, as an edit after an undo does. Reported per edit: the median and the worst pass of
// the edit, its undo and its redo, in microseconds, and the most allocations and frees one of
// those passes made on the core's thread; and the hold itself (the engine held, from the hold's
// start to its release, within that pass), median and worst. The engine is enabled as on a
// playing stream, so that the edits hold it as they do while audio plays.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_counting_web_view.h"
#include "bench_still_clock.h"
#include "bench_temp_folder.h"
#include "bus/ui_buses.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "queue/off_core_reclaimer.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "support/allocation_counter.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "ui/requests/cell_requests.h"
#include "ui/requests/scene_requests.h"
#include "ui/requests/session_requests.h"
#include "ui/requests/track_structure_requests.h"

namespace {

using nlohmann::json;

constexpr double kRate = 48000.0;
constexpr uint64_t kFrames = 256;
constexpr int kOneBarMode = 1;

using tw::bench::StillClock;

// A song of `tracks` x `scenes` as the runtime's and the engine's, the buses, and a run of the
// core loop whose passes the benchmark runs on its own thread.
class EditSession {
 public:
  EditSession(int tracks, int scenes) : folder_("tw-bench-edit-hold") {
    ::setenv("LOCALAPPDATA", folder_.path().c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    tw::ResetPreferencesForTesting();
    tw::CreateUiBuses();
    server_.init(static_cast<uint64_t>(kRate), kFrames, 2, 2);
    song_ = std::make_shared<tw::Song>();
    song_->set_scene_count(scenes);
    song_->refresh_scene_names();
    song_->audioCfg_ = &server_;
    song_->metro->sampleRate = kRate;
    for (int t = 0; t < tracks; ++t) song_->add_track(t, 0, kOneBarMode, true);
    // Material in the cell that the cell clear empties.
    std::vector<float> samples(static_cast<size_t>(kRate), 0.25f);
    tw::AudioClip* clip = song_->create_AudioClip(std::move(samples), 1, static_cast<int>(kRate), static_cast<int>(kRate), -1);
    for (int i = 0; i < 2; ++i) {
      tw::Layer* layer = song_->get_scene(0, 0)->add_layer();
      layer->clip = clip;
      layer->slotFree = false;
    }
    server_.setSong(song_);
    server_.engineEnabled.store(1);
    core_ = std::make_unique<tw::CoreThread>(song_.get(), &server_, nullptr, clock_);
    loop_ = std::make_unique<tw::CoreLoop>(*core_);
    tw::PublishRuntimeContext({song_.get(), nullptr, nullptr, true, false});
    pass();  // the first pass publishes the whole session
  }
  ~EditSession() {
    loop_.reset();
    core_.reset();
    tw::ClearRuntimeContext();
    server_.setSong(nullptr);
    song_.reset();
    tw::DestroyUiBuses();
  }

  // One pass of the core loop: how long it took and what it allocated and freed. The events it
  // published are taken off the bus afterwards, as the pump would.
  struct Pass {
    double seconds = 0.0;
    double holdSeconds = 0.0;  // the engine held within the pass; 0 without a hold
    bool held = false;
    int allocations = 0;
    int frees = 0;
  };
  Pass pass() {
    const int allocationsBefore = gCountedAllocations.load();
    const int freesBefore = gCountedFrees.load();
    const uint64_t holdsBefore = server_.engineHoldCount.load();
    const uint64_t heldNsBefore = server_.engineHeldNs.load();
    const auto t0 = std::chrono::steady_clock::now();
    tCountAllocations = true;
    loop_->runPass();
    tCountAllocations = false;
    Pass pass;
    pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pass.allocations = gCountedAllocations.load() - allocationsBefore;
    pass.frees = gCountedFrees.load() - freesBefore;
    pass.held = server_.engineHoldCount.load() != holdsBefore;
    pass.holdSeconds = static_cast<double>(server_.engineHeldNs.load() - heldNsBefore) * 1e-9;
    tw::UiEventBusRef bus = tw::AcquireUiEventBus();
    tw::UiEvent event;
    while (bus && bus->tryPop(event)) tw::ReleaseUiEvent(event);
    // What the pass let go of is freed here, as the reclaimer's thread would.
    tw::ReclaimRetiredObjects();
    return pass;
  }

  tw::Song& song() { return *song_; }
  tw::platform::WebView* view() { return &view_; }

 private:
  tw::bench::TempFolder folder_;
  tw::AudioServer server_;
  std::shared_ptr<tw::Song> song_;
  StillClock clock_;
  std::unique_ptr<tw::CoreThread> core_;
  std::unique_ptr<tw::CoreLoop> loop_;
  tw::bench::CountingWebView view_;
};

int LastTrackId(tw::Song& song) {
  std::lock_guard lock(song.structureMutex);
  return song.tracks.back()->id;
}

int SceneCount(tw::Song& song) {
  std::lock_guard lock(song.structureMutex);
  return song.sceneCount;
}

// The page's request of each edit kind, sent on the benchmark's thread as the UI thread.
using EditRequest = std::function<void(EditSession&)>;

const EditRequest kAddScene = [](EditSession& s) { tw::ExecuteAddSceneRequest(s.view()); };
const EditRequest kDeleteScene = [](EditSession& s) {
  tw::ExecuteDeleteSceneRequest(s.view(), json{{"sceneIndex", SceneCount(s.song()) - 1}});
};
const EditRequest kAddTrack = [](EditSession& s) {
  tw::ExecuteAddTrackRequest(s.view(), json{{"quantizeMode", kOneBarMode}});
};
const EditRequest kDeleteTrack = [](EditSession& s) {
  tw::ExecuteDeleteTrackRequest(s.view(), json{{"trackId", LastTrackId(s.song())}});
};
const EditRequest kCellClear = [](EditSession& s) {
  tw::ExecuteCellClearRequest(s.view(), json{{"trackId", 0}, {"sceneId", "sc1"}});
};
const EditRequest kDuplicateTrack = [](EditSession& s) {
  tw::ExecuteDuplicateTrackRequest(s.view(), json{{"trackId", 0}});
};

struct Phases {
  std::vector<EditSession::Pass> edit, undo, redo;
};

void Report(benchmark::State& state, const char* name, const std::vector<EditSession::Pass>& passes) {
  if (passes.empty()) return;
  std::vector<double> seconds;
  std::vector<double> holds;
  int allocations = 0;
  int frees = 0;
  for (const EditSession::Pass& p : passes) {
    seconds.push_back(p.seconds);
    if (p.held) holds.push_back(p.holdSeconds);
    allocations = std::max(allocations, p.allocations);
    frees = std::max(frees, p.frees);
  }
  std::sort(seconds.begin(), seconds.end());
  const std::string prefix(name);
  state.counters[prefix + "_median_us"] = seconds[seconds.size() / 2] * 1e6;
  state.counters[prefix + "_worst_us"] = seconds.back() * 1e6;
  if (!holds.empty()) {
    std::sort(holds.begin(), holds.end());
    state.counters[prefix + "_hold_median_us"] = holds[holds.size() / 2] * 1e6;
    state.counters[prefix + "_hold_worst_us"] = holds.back() * 1e6;
  }
  state.counters[prefix + "_allocs"] = allocations;
  state.counters[prefix + "_frees"] = frees;
}

void BM_EditHold(benchmark::State& state, const EditRequest& request) {
  const int tracks = static_cast<int>(state.range(0));
  const int scenes = static_cast<int>(state.range(1));
  EditSession session(tracks, scenes);
  Phases phases;
  for (auto _ : state) {
    request(session);
    phases.edit.push_back(session.pass());
    state.SetIterationTime(phases.edit.back().seconds);
    tw::ExecuteSessionUndoRequest(session.view());
    phases.undo.push_back(session.pass());
    tw::ExecuteSessionRedoRequest(session.view());
    phases.redo.push_back(session.pass());
    tw::ExecuteSessionUndoRequest(session.view());
    session.pass();
  }
  Report(state, "edit", phases.edit);
  Report(state, "undo", phases.undo);
  Report(state, "redo", phases.redo);
}

// A few rounds each: a round rebuilds and frees whole rows and tracks of preallocated layers in
// its untimed part too, and the worst pass is what is asked.
#define TW_EDIT_HOLD_BENCH(name, request)                                                          \
  BENCHMARK_CAPTURE(BM_EditHold, name, request)                                                    \
      ->Args({16, 32})                                                                             \
      ->Iterations(20)                                                                             \
      ->UseManualTime()                                                                            \
      ->Unit(benchmark::kMicrosecond);                                                             \
  BENCHMARK_CAPTURE(BM_EditHold, name, request)->Args({64, 64})->Iterations(8)->UseManualTime()->Unit(benchmark::kMicrosecond)

TW_EDIT_HOLD_BENCH(addScene, kAddScene);
TW_EDIT_HOLD_BENCH(deleteScene, kDeleteScene);
TW_EDIT_HOLD_BENCH(addTrack, kAddTrack);
TW_EDIT_HOLD_BENCH(deleteTrack, kDeleteTrack);
TW_EDIT_HOLD_BENCH(cellClear, kCellClear);
TW_EDIT_HOLD_BENCH(duplicateTrack, kDuplicateTrack);

}  // namespace
