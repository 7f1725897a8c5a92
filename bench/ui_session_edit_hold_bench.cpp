// How long each session edit of the page holds the core thread, and whether that grows with the
// session: at 4 tracks x 8 scenes, 16 x 32, 64 x 64 and 64 x 128 (tracks in one-bar quantize mode,
// 128 layer slots a cell), in one run. The request runs as the page sends it (its UI-thread share,
// untimed), then the core pass that takes the edit is timed, and after it the undo and the redo of
// that edit, each in a pass of its own. An untimed undo puts the session back for the next round,
// so every edit finds the record of the round before on the redo stack, as an edit after an undo
// does; one session of each size serves all its edits, and each edit's first round is untimed.
// Reported per edit: the median and the worst pass of the edit, its undo and its redo, in
// microseconds, and the most allocations and frees one of those passes made on the core's thread;
// and the hold itself (the engine held, from the hold's start to its release, within that pass),
// median and worst. The engine is enabled as on a playing stream, so that the edits hold it as they
// do while audio plays. After the run a table gives each pass's median and worst at every size and
// the ratio of 64 x 128 to 4 x 8: the goal is a pass under 1 ms at 64 x 128 and a ratio under 2,
// whatever the size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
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
// The first row, whose first cell holds material, into a new last row.
const EditRequest kCopyScene = [](EditSession& s) {
  tw::ExecuteCopySceneRequest(s.view(), json{{"fromIndex", 0}, {"toIndex", SceneCount(s.song())}});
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
// A cell that holds nothing: the clear changes nothing, and files no history to undo.
const EditRequest kCellClearEmpty = [](EditSession& s) {
  tw::ExecuteCellClearRequest(s.view(), json{{"trackId", 1}, {"sceneId", "sc2"}});
};
const EditRequest kDuplicateTrack = [](EditSession& s) {
  tw::ExecuteDuplicateTrackRequest(s.view(), json{{"trackId", 0}});
};

struct Size {
  int tracks;
  int scenes;
};
constexpr Size kSizes[] = {{4, 8}, {16, 32}, {64, 64}, {64, 128}};

// Rounds per size: a round at 64 x 128 rebuilds and frees whole rows and tracks of preallocated
// layers in its untimed part, and the worst pass is what is asked.
int RoundsAt(int tracks, int scenes) {
  const int cells = tracks * scenes;
  return cells <= 32 ? 30 : cells <= 512 ? 20 : 8;
}

// One session of the size asked for at a time, kept while the benchmarks of that size run: each
// round leaves it as it found it.
EditSession& SessionOf(int tracks, int scenes) {
  static std::unique_ptr<EditSession> session;
  static Size built{0, 0};
  if (!session || built.tracks != tracks || built.scenes != scenes) {
    session.reset();
    session = std::make_unique<EditSession>(tracks, scenes);
    built = {tracks, scenes};
  }
  return *session;
}

// The median and the worst pass of every edit, undo and redo at every size, for the table.
struct Figures {
  double medianUs = 0.0;
  double worstUs = 0.0;
};
std::map<std::string, std::map<int, Figures>>& Table() {
  static std::map<std::string, std::map<int, Figures>> table;
  return table;
}
std::vector<std::string>& TableRows() {
  static std::vector<std::string> rows;
  return rows;
}

void Report(benchmark::State& state, const std::string& edit, const char* phase,
            const std::vector<EditSession::Pass>& passes, int sizeIndex) {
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
  const std::string prefix(phase);
  const Figures figures{seconds[seconds.size() / 2] * 1e6, seconds.back() * 1e6};
  state.counters[prefix + "_median_us"] = figures.medianUs;
  state.counters[prefix + "_worst_us"] = figures.worstUs;
  if (!holds.empty()) {
    std::sort(holds.begin(), holds.end());
    state.counters[prefix + "_hold_median_us"] = holds[holds.size() / 2] * 1e6;
    state.counters[prefix + "_hold_worst_us"] = holds.back() * 1e6;
  }
  state.counters[prefix + "_allocs"] = allocations;
  state.counters[prefix + "_frees"] = frees;
  const std::string row = prefix == "edit" ? edit : edit + " " + prefix;
  if (Table().count(row) == 0) TableRows().push_back(row);
  Table()[row][sizeIndex] = figures;
}

// `undoable`: the edit files a history record, whose undo and redo are timed too.
void BM_EditHold(benchmark::State& state, const char* edit, const EditRequest& request, bool undoable) {
  const int sizeIndex = static_cast<int>(state.range(0));
  const Size size = kSizes[sizeIndex];
  EditSession& session = SessionOf(size.tracks, size.scenes);
  // One round untimed first: what the first edit of a kind makes once (a list's room, a pool's
  // first entries) is no part of its hold.
  request(session);
  session.pass();
  if (undoable) {
    tw::ExecuteSessionUndoRequest(session.view());
    session.pass();
  }
  std::vector<EditSession::Pass> edits, undos, redos;
  for (auto _ : state) {
    request(session);
    edits.push_back(session.pass());
    state.SetIterationTime(edits.back().seconds);
    if (!undoable) continue;
    tw::ExecuteSessionUndoRequest(session.view());
    undos.push_back(session.pass());
    tw::ExecuteSessionRedoRequest(session.view());
    redos.push_back(session.pass());
    tw::ExecuteSessionUndoRequest(session.view());
    session.pass();
  }
  state.SetLabel(std::to_string(size.tracks) + "x" + std::to_string(size.scenes));
  Report(state, edit, "edit", edits, sizeIndex);
  Report(state, edit, "undo", undos, sizeIndex);
  Report(state, edit, "redo", redos, sizeIndex);
}

struct EditKind {
  const char* name;
  const EditRequest* request;
  bool undoable;
};
const EditKind kEditKinds[] = {
    {"addScene", &kAddScene, true},
    {"deleteScene", &kDeleteScene, true},
    {"copyScene", &kCopyScene, true},
    {"cellClear", &kCellClear, true},
    {"cellClear (empty cell)", &kCellClearEmpty, false},
    {"addTrack", &kAddTrack, true},
    {"deleteTrack", &kDeleteTrack, true},
    {"duplicateTrack", &kDuplicateTrack, true},
};

// Every edit at one size before the next size, so that each size's session is built once.
void RegisterEditHolds() {
  for (int sizeIndex = 0; sizeIndex < static_cast<int>(std::size(kSizes)); ++sizeIndex) {
    for (const EditKind& kind : kEditKinds) {
      const std::string name = std::string("BM_EditHold/") + kind.name + "/" + std::to_string(kSizes[sizeIndex].tracks) +
                               "x" + std::to_string(kSizes[sizeIndex].scenes);
      benchmark::RegisterBenchmark(name.c_str(),
                                   [kind](benchmark::State& state) {
                                     BM_EditHold(state, kind.name, *kind.request, kind.undoable);
                                   })
          ->Arg(sizeIndex)
          ->Iterations(RoundsAt(kSizes[sizeIndex].tracks, kSizes[sizeIndex].scenes))
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// The table after the run: each pass's median and worst at every size, and how much longer it
// is at 64 x 128 than at 4 x 8.
void PrintTable() {
  if (TableRows().empty()) return;
  std::printf("\nCore pass of each edit, median / worst in microseconds, and the ratio of 64 x 128 to 4 x 8\n");
  std::printf("%-32s", "pass");
  for (const Size& size : kSizes) {
    const std::string heading = std::to_string(size.tracks) + " x " + std::to_string(size.scenes);
    std::printf(" %21s", heading.c_str());
  }
  std::printf(" %17s\n", "ratio (med/worst)");
  const int last = static_cast<int>(std::size(kSizes)) - 1;
  for (const std::string& row : TableRows()) {
    const std::map<int, Figures>& figures = Table()[row];
    std::printf("%-32s", row.c_str());
    for (int i = 0; i <= last; ++i) {
      const auto it = figures.find(i);
      if (it == figures.end()) {
        std::printf(" %21s", "-");
      } else {
        char cell[32];
        std::snprintf(cell, sizeof cell, "%.1f / %.1f", it->second.medianUs, it->second.worstUs);
        std::printf(" %21s", cell);
      }
    }
    const auto small = figures.find(0);
    const auto large = figures.find(last);
    if (small != figures.end() && large != figures.end() && small->second.medianUs > 0 && small->second.worstUs > 0) {
      std::printf(" %8.1f / %6.1f", large->second.medianUs / small->second.medianUs,
                  large->second.worstUs / small->second.worstUs);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterEditHolds();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  return 0;
}
