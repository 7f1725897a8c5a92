// How long each session edit of the page holds the UI thread and the core thread, and whether
// that grows with the set: at 4 tracks x 8 scenes, 16 x 32, 64 x 64 and 64 x 128, with tracks of
// one-bar pools (128 layer slots a cell) or of quantize mode 3 (512 slots a cell). The benchmark's
// thread is the UI thread: each request goes in as the page's text through the dispatcher, and
// what the program posts or schedules to the UI thread runs in its turn (delays ignored). Then
// the core loop's passes run on the same thread, one at a time, until the edit lands (the set's
// track or scene count or its edit revision moves). After it the undo and the redo of that edit
// go the same way. An untimed undo puts the set back for the next round, so every edit finds the
// record of the round before on the redo stack, as an edit after an undo does; one set of each
// size serves all its edits, and each edit's first round is untimed.
//
// BM_EditReply, per edit, undo and redo: the UI thread's share, from the request's dispatch to
// its reply: its CPU time, median and worst (reply_ms, reply_worst_ms; the edits' mean is the
// benchmark's time) and its wall time, median (reply_wall_ms); and the longest single stretch of
// UI-thread work the request caused, reply or not (longest_ms). Before each request the
// allocator gives its free pages back to the system, so that a build pays for fresh pages as in
// a set that grows, not for none because the round before freed as much.
//
// BM_EditHold, per edit, undo and redo, with the allocator left warm as in a running program:
// the core pass the edit landed in, median and worst, in microseconds (the edits' mean is the
// benchmark's time), and the most allocations and frees one such pass made on the core's thread;
// and the engine hold within it, median and worst. The engine is enabled as on a playing stream,
// so that the edits hold it as they do while audio plays.
//
// After the run two tables give the UI thread's reply time and the core pass at every size run,
// with the ratio of 64 x 128 to 4 x 8.
//
// BM_HistoryResident: in a fresh process (see bench_fresh_process.h), a set of the size and 128
// structure edits with their history kept (16 rounds of adding and deleting a scene, copying a
// scene and deleting the copy, adding and deleting a track, duplicating a track and deleting the
// copy, so that the set ends the size it began): the process's VmRSS before and after the edits
// and the growth, which is what the history holds (the allocator's free pages go back to the
// system before each request here too).
//
// One size alone: --benchmark_filter='/64x128/128slots'; one part: --benchmark_filter=BM_EditReply.
// The sets of 64 x 128 take gigabytes today: run one such process at a time.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_counting_web_view.h"
#include "bench_fresh_process.h"
#include "bench_still_clock.h"
#include "bench_temp_folder.h"
#include "bench_ui_events.h"
#include "bus/ui_buses.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "queue/off_core_reclaimer.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "support/allocation_counter.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "ui/host/web_message_dispatcher.h"

namespace {

using nlohmann::json;

constexpr double kRate = 48000.0;
constexpr uint64_t kFrames = 256;
constexpr const char* kEntryUri = "tarnwick-app://app/index.html";
constexpr const char* kHistoryChildFlag = "--tw-history-resident";
// How long an edit may take to land before the round is given up.
constexpr auto kLandingTimeout = std::chrono::seconds(120);

using tw::bench::StillClock;

struct Size {
  int tracks;
  int scenes;
};
struct Pool {
  int slots;
  int quantizeMode;
};
struct Config {
  Size size;
  Pool pool;
  std::string name() const {
    return std::to_string(size.tracks) + "x" + std::to_string(size.scenes) + "/" + std::to_string(pool.slots) + "slots";
  }
};
constexpr Size kSizes[] = {{4, 8}, {16, 32}, {64, 64}, {64, 128}};
constexpr Pool kPools[] = {{128, 1}, {512, 3}};

// Every pool's sizes in turn, smallest first.
std::vector<Config> Configs() {
  std::vector<Config> configs;
  for (const Pool& pool : kPools) {
    for (const Size& size : kSizes) configs.push_back({size, pool});
  }
  return configs;
}

double ThreadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// What other threads and the handlers post or schedule to the UI thread, kept until the
// benchmark's thread, the UI thread, runs it.
class UiThreadQueue {
 public:
  UiThreadQueue() {
    shared().thread = std::this_thread::get_id();
    tw::RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return std::this_thread::get_id() == shared().thread; };
    hooks.dispatcherPost = [](std::function<void()> fn) { push(std::move(fn)); };
    hooks.schedulerSchedule = [](int, std::function<void()> fn) { push(std::move(fn)); };
    tw::PublishRuntimeUiHooks(hooks);
  }
  ~UiThreadQueue() {
    tw::ClearRuntimeUiHooks();
    std::lock_guard lock(shared().mutex);
    shared().calls.clear();
  }
  UiThreadQueue(const UiThreadQueue&) = delete;
  UiThreadQueue& operator=(const UiThreadQueue&) = delete;

  // The call that waits longest, taken off the queue; empty when none waits.
  std::function<void()> next() {
    std::lock_guard lock(shared().mutex);
    if (shared().calls.empty()) return {};
    std::function<void()> fn = std::move(shared().calls.front());
    shared().calls.pop_front();
    return fn;
  }

 private:
  // The hooks are plain functions: what they reach is the program's.
  struct Shared {
    std::thread::id thread;
    std::mutex mutex;
    std::deque<std::function<void()>> calls;
  };
  static Shared& shared() {
    static Shared state;
    return state;
  }
  static void push(std::function<void()> fn) {
    std::lock_guard lock(shared().mutex);
    shared().calls.push_back(std::move(fn));
  }
};

// A set of `tracks` x `scenes` as the runtime's and the engine's, the buses, the UI thread's
// queue and a run of the core loop whose passes the benchmark runs on its own thread. The first
// cell holds two layers of material, for the clears and the copies.
class EditSession {
 public:
  EditSession(Size size, Pool pool) : quantizeMode_(pool.quantizeMode) {
    ::setenv("LOCALAPPDATA", tw::bench::ProgramTempFolder("tw-bench-edit-hold").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    tw::ResetPreferencesForTesting();
    tw::CreateUiBuses();
    server_.init(static_cast<uint64_t>(kRate), kFrames, 2, 2);
    song_ = std::make_shared<tw::Song>();
    song_->set_scene_count(size.scenes);
    song_->refresh_scene_names();
    song_->audioCfg_ = &server_;
    song_->metro->sampleRate = kRate;
    for (int t = 0; t < size.tracks; ++t) song_->add_track(t, 0, quantizeMode_, true);
    std::vector<float> samples(static_cast<size_t>(kRate), 0.25f);
    tw::AudioClip* clip = song_->create_AudioClip(std::move(samples), 1, static_cast<int>(kRate), static_cast<int>(kRate), -1);
    for (int i = 0; i < 2; ++i) song_->get_scene(0, 0)->add_layer_from_pool(clip->id);
    server_.setSong(song_);
    server_.engineEnabled.store(1);
    core_ = std::make_unique<tw::CoreThread>(song_.get(), &server_, nullptr, clock_);
    loop_ = std::make_unique<tw::CoreLoop>(*core_);
    tw::PublishRuntimeContext({song_.get(), nullptr, nullptr, true, false});
    view_->watch = [this](const std::string& text) { noteMessage(text); };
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
  EditSession(const EditSession&) = delete;
  EditSession& operator=(const EditSession&) = delete;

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
    tw::bench::DrainUiEvents();
    // What the pass let go of is freed here, as the reclaimer's thread would.
    tw::ReclaimRetiredObjects();
    return pass;
  }

  // One request of the page, carried through: the UI thread's work for it and the core pass it
  // landed in. `error` is set when it was refused or never landed.
  struct Round {
    Pass core;
    double replyCpuMs = 0.0;   // the UI thread's CPU time from the dispatch to the reply
    double replyWallMs = 0.0;  // the same stretches' wall time
    double longestMs = 0.0;    // the longest single stretch of UI-thread work, reply or not
    std::string error;
  };
  // Sends `request` and runs the UI thread's queue and the core's passes until it has landed
  // (with `lands` false: until one pass has run) and the UI thread has nothing left to do. With
  // `freshPages` the allocator first gives its free pages back to the system, so that what the
  // request builds takes fresh pages, not those the round before let go.
  Round run(json request, bool lands, bool freshPages) {
    const std::string id = "bench-" + std::to_string(++requestCount_);
    request["_hostBridgeRequestId"] = id;
    const std::string text = request.dump();
    awaitedId_ = id;
    reply_ = nullptr;
    const Snapshot before = snapshot();
    if (freshPages) ::malloc_trim(0);
    Round round;
    double cpuMs = 0.0;
    double wallMs = 0.0;
    bool replied = false;
    const auto uiStretch = [&](const std::function<void()>& work) {
      const double cpu0 = ThreadCpuMs();
      const auto t0 = std::chrono::steady_clock::now();
      work();
      const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      cpuMs += ThreadCpuMs() - cpu0;
      wallMs += wall;
      round.longestMs = std::max(round.longestMs, wall);
      if (!replied && !reply_.is_null()) {
        replied = true;
        round.replyCpuMs = cpuMs;
        round.replyWallMs = wallMs;
      }
    };
    uiStretch([&] { tw::HandleMainShellWebMessageReceived(view_, view_.get(), kEntryUri, text); });
    const auto deadline = std::chrono::steady_clock::now() + kLandingTimeout;
    bool landed = false;
    for (;;) {
      while (std::function<void()> task = ui_.next()) uiStretch(task);
      if (landed) break;
      const Pass p = pass();
      if (!lands || snapshot() != before) {
        round.core = p;
        landed = true;
      } else if (std::chrono::steady_clock::now() > deadline) {
        round.error = "the edit never landed";
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    if (reply_.is_null()) {
      round.error = "no reply";
    } else if (reply_.value("ok", true) == false) {
      round.error = "refused: " + reply_.dump();
    }
    return round;
  }

  int quantizeMode() const { return quantizeMode_; }
  int sceneCount() {
    std::lock_guard lock(song_->structureMutex);
    return song_->sceneCount;
  }
  int lastTrackId() {
    std::lock_guard lock(song_->structureMutex);
    return song_->tracks.back()->id;
  }

 private:
  struct Snapshot {
    size_t tracks = 0;
    int scenes = 0;
    uint64_t revision = 0;
    bool operator!=(const Snapshot& o) const { return tracks != o.tracks || scenes != o.scenes || revision != o.revision; }
  };
  Snapshot snapshot() {
    std::lock_guard lock(song_->structureMutex);
    return {song_->tracks.size(), song_->sceneCount, song_->editRevision.load()};
  }

  // The request's reply is the first message that carries its id and is not the receipt that
  // says it was received.
  void noteMessage(const std::string& text) {
    if (awaitedId_.empty() || text.find(awaitedId_) == std::string::npos) return;
    json message = json::parse(text, nullptr, false);
    if (!message.is_object() || message.value("_hostBridgeRequestId", "") != awaitedId_) return;
    if (message.value("type", "") == "commandAck" && message.value("phase", "") == "received") return;
    reply_ = std::move(message);
    awaitedId_.clear();
  }

  int quantizeMode_;
  tw::AudioServer server_;
  std::shared_ptr<tw::Song> song_;
  StillClock clock_;
  std::unique_ptr<tw::CoreThread> core_;
  std::unique_ptr<tw::CoreLoop> loop_;
  UiThreadQueue ui_;
  std::shared_ptr<tw::bench::CountingWebView> view_ = std::make_shared<tw::bench::CountingWebView>();
  int requestCount_ = 0;
  std::string awaitedId_;  // the id of the request whose reply is awaited; empty once it came
  json reply_;
};

// The page's request of each edit kind.
using EditRequest = std::function<json(EditSession&)>;

const EditRequest kAddScene = [](EditSession&) { return json{{"type", "addScene"}}; };
const EditRequest kDeleteScene = [](EditSession& s) {
  return json{{"type", "deleteScene"}, {"sceneIndex", s.sceneCount() - 1}};
};
// The first row, whose first cell holds material, into a new last row.
const EditRequest kCopyScene = [](EditSession& s) {
  return json{{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", s.sceneCount()}};
};
const EditRequest kAddTrack = [](EditSession& s) { return json{{"type", "addTrack"}, {"quantizeMode", s.quantizeMode()}}; };
const EditRequest kDeleteTrack = [](EditSession& s) {
  return json{{"type", "deleteTrack"}, {"trackId", s.lastTrackId()}};
};
const EditRequest kDuplicateTrack = [](EditSession&) { return json{{"type", "duplicateTrack"}, {"trackId", 0}}; };
const EditRequest kTrackClear = [](EditSession&) { return json{{"type", "trackClear"}, {"trackId", 0}}; };
const EditRequest kCellClear = [](EditSession&) {
  return json{{"type", "cellClear"}, {"trackId", 0}, {"sceneId", "sc1"}};
};
// A cell that holds nothing: the clear changes nothing, and files no history to undo.
const EditRequest kCellClearEmpty = [](EditSession&) {
  return json{{"type", "cellClear"}, {"trackId", 1}, {"sceneId", "sc2"}};
};
const json kUndo = {{"type", "sessionUndo"}};
const json kRedo = {{"type", "sessionRedo"}};

// Rounds per size: a round at 64 x 128 builds and frees whole rows and tracks of layer pools, and
// the worst round is what is asked.
int RoundsAt(Size size) {
  const int cells = size.tracks * size.scenes;
  return cells <= 32 ? 30 : cells <= 512 ? 20 : 8;
}

// One set at a time, kept while the benchmarks of its size run: each round leaves it as it found
// it.
std::unique_ptr<EditSession>& CachedSession() {
  static std::unique_ptr<EditSession> session;
  return session;
}
EditSession& SessionOf(const Config& config) {
  static std::string built;
  if (!CachedSession() || built != config.name()) {
    CachedSession().reset();
    CachedSession() = std::make_unique<EditSession>(config.size, config.pool);
    built = config.name();
  }
  return *CachedSession();
}

// The tables after the run: a row per edit, undo and redo, a column per configuration run.
struct Figures {
  double median = 0.0;
  double worst = 0.0;
};
struct Table {
  const char* title;
  std::vector<std::string> rows;
  std::map<std::string, std::map<std::string, Figures>> cells;  // row, configuration
  void add(const std::string& row, const std::string& config, Figures figures) {
    if (cells.count(row) == 0) rows.push_back(row);
    cells[row][config] = figures;
  }
};
Table& ReplyTable() {
  static Table table{"UI thread from a request's dispatch to its reply (CPU), median / worst in ms", {}, {}};
  return table;
}
Table& CorePassTable() {
  static Table table{"Core pass the edit landed in, median / worst in microseconds", {}, {}};
  return table;
}

Figures MedianAndWorst(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

struct EditKind {
  const char* name;
  const EditRequest* request;
  bool undoable;  // the edit files a history record, whose undo and redo are timed too
};
const EditKind kEditKinds[] = {
    {"addScene", &kAddScene, true},
    {"deleteScene", &kDeleteScene, true},
    {"copyScene", &kCopyScene, true},
    {"cellClear", &kCellClear, true},
    {"cellClear (empty cell)", &kCellClearEmpty, false},
    {"trackClear", &kTrackClear, true},
    {"addTrack", &kAddTrack, true},
    {"deleteTrack", &kDeleteTrack, true},
    {"duplicateTrack", &kDuplicateTrack, true},
};

// The rounds of one edit kind, by phase.
struct Rounds {
  const char* phase;
  std::vector<EditSession::Round> rounds;
};
using Phases = std::array<Rounds, 3>;

// Runs the benchmark's rounds of `kind` (edit, undo, redo, then an untimed undo), after one
// untimed round: what the first edit of a kind makes once (a list's room, a pool's first entries)
// is no part of its figures. `iterationTime` gives each iteration's time from its edit. False
// when a request failed; the benchmark is then skipped.
bool RunRounds(benchmark::State& state, const EditKind& kind, const Config& config, bool freshPages,
               double (*iterationTime)(const EditSession::Round&), Phases& phases) {
  EditSession& session = SessionOf(config);
  const auto carry = [&](const json& request, bool lands, Rounds* into) {
    EditSession::Round round = session.run(request, lands, freshPages);
    if (!round.error.empty()) {
      state.SkipWithError((std::string(kind.name) + ": " + round.error).c_str());
      return false;
    }
    if (into) into->rounds.push_back(round);
    return true;
  };
  phases = {Rounds{"edit", {}}, Rounds{"undo", {}}, Rounds{"redo", {}}};
  if (!carry((*kind.request)(session), kind.undoable, nullptr)) return false;
  if (kind.undoable && !carry(kUndo, true, nullptr)) return false;
  for (auto _ : state) {
    if (!carry((*kind.request)(session), kind.undoable, &phases[0])) return false;
    state.SetIterationTime(iterationTime(phases[0].rounds.back()));
    if (!kind.undoable) continue;
    if (!carry(kUndo, true, &phases[1]) || !carry(kRedo, true, &phases[2]) || !carry(kUndo, true, nullptr)) {
      return false;
    }
  }
  state.SetLabel(config.name());
  return true;
}

std::string TableRow(const EditKind& kind, const Rounds& phase) {
  return phase.phase == std::string("edit") ? kind.name : std::string(kind.name) + " " + phase.phase;
}

// The core pass each edit landed in, its engine hold and its allocations, with the allocator
// warm as in a running program.
void BM_EditHold(benchmark::State& state, const EditKind& kind, const Config& config) {
  Phases phases;
  const auto passSeconds = [](const EditSession::Round& r) { return r.core.seconds; };
  if (!RunRounds(state, kind, config, false, passSeconds, phases)) return;
  for (const Rounds& phase : phases) {
    if (phase.rounds.empty()) continue;
    std::vector<double> passUs, holdUs;
    int allocations = 0;
    int frees = 0;
    for (const EditSession::Round& r : phase.rounds) {
      passUs.push_back(r.core.seconds * 1e6);
      if (r.core.held) holdUs.push_back(r.core.holdSeconds * 1e6);
      allocations = std::max(allocations, r.core.allocations);
      frees = std::max(frees, r.core.frees);
    }
    const std::string prefix(phase.phase);
    const Figures pass = MedianAndWorst(passUs);
    state.counters[prefix + "_median_us"] = pass.median;
    state.counters[prefix + "_worst_us"] = pass.worst;
    if (!holdUs.empty()) {
      const Figures hold = MedianAndWorst(holdUs);
      state.counters[prefix + "_hold_median_us"] = hold.median;
      state.counters[prefix + "_hold_worst_us"] = hold.worst;
    }
    state.counters[prefix + "_allocs"] = allocations;
    state.counters[prefix + "_frees"] = frees;
    CorePassTable().add(TableRow(kind, phase), config.name(), pass);
  }
}

// The UI thread's share of each request, with fresh pages for what it builds.
void BM_EditReply(benchmark::State& state, const EditKind& kind, const Config& config) {
  Phases phases;
  const auto replySeconds = [](const EditSession::Round& r) { return r.replyCpuMs * 1e-3; };
  if (!RunRounds(state, kind, config, true, replySeconds, phases)) return;
  for (const Rounds& phase : phases) {
    if (phase.rounds.empty()) continue;
    std::vector<double> cpu, wall;
    double longest = 0.0;
    for (const EditSession::Round& r : phase.rounds) {
      cpu.push_back(r.replyCpuMs);
      wall.push_back(r.replyWallMs);
      longest = std::max(longest, r.longestMs);
    }
    const std::string prefix(phase.phase);
    const Figures reply = MedianAndWorst(cpu);
    state.counters[prefix + "_reply_ms"] = reply.median;
    state.counters[prefix + "_reply_worst_ms"] = reply.worst;
    state.counters[prefix + "_reply_wall_ms"] = MedianAndWorst(wall).median;
    state.counters[prefix + "_longest_ms"] = longest;
    ReplyTable().add(TableRow(kind, phase), config.name(), reply);
  }
}

// The structure edits of one round of the history measure; the set ends it the size it began.
const EditRequest* const kHistoryRound[] = {&kAddScene,   &kDeleteScene, &kCopyScene,      &kDeleteScene,
                                            &kAddTrack,   &kDeleteTrack, &kDuplicateTrack, &kDeleteTrack};
constexpr int kHistoryEdits = 128;

// The child's part of BM_HistoryResident. The set is left to the process's end: its teardown is
// no part of the figures.
int MeasureHistory(Size size, Pool pool) {
  auto session = std::make_unique<EditSession>(size, pool);
  const double setMb = tw::bench::ResidentMb();
  for (int i = 0; i < kHistoryEdits; ++i) {
    const EditRequest& request = *kHistoryRound[static_cast<size_t>(i) % std::size(kHistoryRound)];
    const EditSession::Round round = session->run(request(*session), true, true);
    if (!round.error.empty()) {
      std::fprintf(stderr, "edit %d: %s\n", i, round.error.c_str());
      return 1;
    }
  }
  const double afterMb = tw::bench::ResidentMb();
  tw::bench::PrintFigure("set_MB", setMb);
  tw::bench::PrintFigure("after_MB", afterMb);
  tw::bench::PrintFigure("growth_MB", afterMb - setMb);
  std::fflush(stdout);
  (void)session.release();
  return 0;
}

void BM_HistoryResident(benchmark::State& state, const Config& config) {
  CachedSession().reset();  // never two large sets at once
  std::map<std::string, double> figures;
  for (auto _ : state) {
    std::string error;
    auto measured = tw::bench::RunFreshChild({kHistoryChildFlag, std::to_string(config.size.tracks),
                                              std::to_string(config.size.scenes), std::to_string(config.pool.slots)},
                                             error);
    if (!measured) return state.SkipWithError(error.c_str());
    figures = std::move(*measured);
  }
  state.SetLabel(config.name());
  for (const char* name : {"set_MB", "after_MB", "growth_MB"}) state.counters[name] = figures[name];
}

struct Family {
  const char* name;
  void (*function)(benchmark::State&, const EditKind&, const Config&);
};
constexpr Family kFamilies[] = {{"BM_EditReply", BM_EditReply}, {"BM_EditHold", BM_EditHold}};

// Every edit at one configuration before the next, so that each set is built once; then the
// history measures.
void RegisterBenchmarks() {
  for (const Config& config : Configs()) {
    for (const Family& family : kFamilies) {
      for (const EditKind& kind : kEditKinds) {
        const std::string name = std::string(family.name) + "/" + kind.name + "/" + config.name();
        benchmark::RegisterBenchmark(name.c_str(), family.function, kind, config)
            ->Iterations(RoundsAt(config.size))
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  for (const Config& config : Configs()) {
    benchmark::RegisterBenchmark(("BM_HistoryResident/" + config.name()).c_str(), BM_HistoryResident, config)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

void PrintTable(const Table& table) {
  if (table.rows.empty()) return;
  std::vector<std::string> columns;
  for (const Config& config : Configs()) {
    for (const auto& [row, cells] : table.cells) {
      if (cells.count(config.name()) != 0) {
        columns.push_back(config.name());
        break;
      }
    }
  }
  std::printf("\n%s, and the ratio of 64 x 128 to 4 x 8\n%-32s", table.title, "request");
  for (const std::string& column : columns) std::printf(" %21s", column.c_str());
  std::printf("\n");
  for (const std::string& row : table.rows) {
    const std::map<std::string, Figures>& cells = table.cells.at(row);
    std::printf("%-32s", row.c_str());
    for (const std::string& column : columns) {
      const auto it = cells.find(column);
      char cell[48] = "-";
      if (it != cells.end()) std::snprintf(cell, sizeof cell, "%.2f / %.2f", it->second.median, it->second.worst);
      std::printf(" %21s", cell);
    }
    for (const Pool& pool : kPools) {
      const auto small = cells.find(Config{kSizes[0], pool}.name());
      const auto large = cells.find(Config{kSizes[std::size(kSizes) - 1], pool}.name());
      if (small == cells.end() || large == cells.end() || small->second.median <= 0 || small->second.worst <= 0) continue;
      std::printf("  ratio %d slots %.1f / %.1f", pool.slots, large->second.median / small->second.median,
                  large->second.worst / small->second.worst);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], kHistoryChildFlag) == 0) {
    const int slots = std::atoi(argv[4]);
    for (const Pool& pool : kPools) {
      if (pool.slots == slots) return MeasureHistory({std::atoi(argv[2]), std::atoi(argv[3])}, pool);
    }
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CachedSession().reset();
  PrintTable(ReplyTable());
  PrintTable(CorePassTable());
  return 0;
}
