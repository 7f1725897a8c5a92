// Seeded random edit sequences through the command bus and the core loop: a session with audio,
// MIDI and record-monitor tracks, clips, scenes and a scene chain is edited by every command
// family that records history and has its handler in place (gestures, continuous runs and
// history jumps among the edits); then everything is undone, which must give back the first
// session, and redone, which must give back the last. A failure prints its seed;
// TW_HISTORY_SEED=<n> replays that one seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/runtime_context.h"
#include "core/loop/core_dispatch.h"
#include "core/history/history_random_drivers.h"

namespace tw::test {
namespace {

std::vector<DriverGroup> AllGroups() {
  return {MixAndStructureDrivers(), SongSettingDrivers(), TrackStructureDrivers(), TrackSettingDrivers(),
          LayerSettingDrivers(),    MaterialDrivers(),    PluginDrivers()};
}

// True when the alternative's handler is in place (not the logging stand-in).
bool HasHandler(uint16_t alternative) {
  return CoreCommandEntryFor(alternative).handler != &HandleCoreCommandStandIn;
}


class RandomHistoryRun {
 public:
  explicit RandomHistoryRun(uint32_t seed) : rng_(seed) {
    // As in the application, the runtime names the core thread, so the song keeps pool clips
    // while history still names them.
    RuntimeContext context;
    context.song = &rig_.song();
    context.coreThread = &rig_.core();
    PublishRuntimeContext(context);
    Song& song = rig_.song();
    TrackAt(rig_, 1)->set_type(1);
    TrackAt(rig_, 2)->set_is_record_monitor(true);
    song.renumber_tracks();
    AddAudioLayer(rig_, 0, 0);
    AddAudioLayer(rig_, 0, 1);
    AddMidiLayer(rig_, 1, 0);
    AddMidiLayer(rig_, 1, 2);
    AddAudioLayer(rig_, 3, 3);
    song.sceneChainIds = {"sc1", "sc2", "sc4"};
    std::vector<DriverGroup> groups = AllGroups();
    for (DriverGroup& group : groups) {
      if (group.setup) group.setup(rig_);
    }
    SettleMasterClip(rig_);
    for (DriverGroup& group : groups) {
      for (Driver& d : group.drivers) {
        if (HasHandler(d.alternative)) drivers_.push_back(std::move(d));
      }
    }
  }

  ~RandomHistoryRun() { ClearRuntimeContext(); }
  RandomHistoryRun(const RandomHistoryRun&) = delete;
  RandomHistoryRun& operator=(const RandomHistoryRun&) = delete;

  size_t driverCount() const { return drivers_.size(); }

  void post(CoreCommand command) {
    ASSERT_TRUE(rig_.post(command));
    rig_.runPasses(1);
    rig_.takeEvents();
    SettlePluginLoads(rig_);
  }

  // One random edit, a gesture of continuous edits, a continuous run, or a jump back and forth.
  // `note` is called after each edit of a continuous run: an edit that folds into the record on
  // top changes what undoing down to that record's depth gives.
  void step(const std::function<void()>& note) {
    const int what = Pick(rng_, 0, 9);
    if (what == 0) {
      const uint64_t gesture = 9000 + static_cast<uint64_t>(Pick(rng_, 0, 1000));
      post(CoreCommand(cmd::UndoGestureBegin{gesture}));
      for (int i = 0; i < Pick(rng_, 2, 5); ++i) edit(true);
      post(CoreCommand(cmd::UndoGestureEnd{gesture}));
    } else if (what == 1) {
      for (int i = 0; i < Pick(rng_, 2, 5); ++i) {
        rig_.clock().advanceMs(Pick(rng_, 50, 500));
        continuousVolume();
        note();
      }
    } else if (what == 2 && !History(rig_).undoStack().empty()) {
      const int steps = Pick(rng_, 1, 2);
      const size_t before = History(rig_).undoStack().size();
      jump(false, steps);
      if (History(rig_).undoStack().size() < before) jump(true, steps);
    } else {
      edit(false);
    }
  }

  void jump(bool redo, int steps) {
    cmd::SessionHistoryJump p;
    p.redo = redo;
    p.steps = steps;
    p.revision = History(rig_).revision();
    p.sessionGeneration = rig_.song().projectSessionGeneration.load();
    post(CoreCommand(p));
  }

  // Undoes step by step; `check` sees the depth after each step and stops the walk with false.
  void undoAll(const std::function<bool(size_t depth)>& check) {
    for (int i = 0; i < 300 && !History(rig_).undoStack().empty(); ++i) {
      const size_t before = History(rig_).undoStack().size();
      post(CoreCommand(cmd::SessionUndo{}));
      const SessionHistoryStack& stack = History(rig_).undoStack();
      if (stack.size() == before) {
        ADD_FAILURE() << "undo refused at depth " << before << ": " << stack.back().displayName(true) << " (kind "
                      << stack.back().kind << ", gesture " << stack.back().gestureId << ")";
        return;
      }
      if (!check(stack.size())) return;
    }
  }
  void redoAll() {
    for (int i = 0; i < 300 && !History(rig_).redoStack().empty(); ++i) post(CoreCommand(cmd::SessionRedo{}));
  }

  // The session's fingerprint without the clip pool's list, and with the samples of the clips
  // the layers play only: a clip whose import was undone stays in the pool, where its redo needs
  // it, until the song purges unused clips.
  std::string fingerprint() {
    std::string print = rig_.fingerprint();
    const size_t from = print.find(" pool=");
    if (from != std::string::npos) print.erase(from, print.find('\n', from) - from);
    std::set<std::string> played;
    for (size_t at = print.find(" clip="); at != std::string::npos; at = print.find(" clip=", at + 1)) {
      const size_t start = at + 6;
      played.insert(print.substr(start, print.find(' ', start) - start));
    }
    const std::string samplesKey = "project samples:";
    const size_t line = print.find(samplesKey);
    if (line != std::string::npos) {
      const size_t begin = line + samplesKey.size();
      const size_t end = print.find('\n', begin);
      std::istringstream entries(print.substr(begin, end - begin));
      std::string kept;
      for (std::string entry; entries >> entry;) {
        if (played.count(entry.substr(0, entry.find('/')))) kept += ' ' + entry;
      }
      print.replace(begin, end - begin, kept);
    }
    return print;
  }

  CoreLoopRig& rig() { return rig_; }
  const std::vector<std::string>& log() const { return log_; }

 private:
  void edit(bool valuesOnly) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const Driver& d = drivers_[static_cast<size_t>(Pick(rng_, 0, static_cast<int>(drivers_.size()) - 1))];
      if (valuesOnly && !SessionHistory::isContinuousKind(FirstKind(d.alternative))) continue;
      std::optional<CoreCommand> command = d.build(rng_, rig_.song());
      if (!command) continue;
      log_.push_back(d.name);
      post(*command);
      return;
    }
  }

  void continuousVolume() {
    if (!HasHandler(Alt<cmd::TrackSetVolume>())) return;
    cmd::TrackSetVolume p;
    p.trackId = 0;
    p.volume = Level(rng_);
    p.continuous = 1;
    log_.push_back("continuous track volume");
    post(CoreCommand(p));
  }

  static uint32_t FirstKind(uint16_t alternative) {
    const uint64_t kinds = SessionHistoryKindsRecordedBy(alternative);
    for (uint32_t k = 0; k < 64; ++k) {
      if ((kinds >> k) & 1) return k;
    }
    return 64;
  }

  CoreLoopRig rig_{4, 4};
  Rng rng_;
  std::vector<Driver> drivers_;
  std::vector<std::string> log_;
};

std::vector<uint32_t> Seeds() {
  if (const char* fixed = std::getenv("TW_HISTORY_SEED")) return {static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))};
  std::vector<uint32_t> seeds;
  for (uint32_t s = 1; s <= 12; ++s) seeds.push_back(s * 7919u);
  // Seeds that once failed: a drag onto a cell holding a deleted layer's kept slot; a region
  // switch on a layer converted from MIDI whose bars did not follow its original bars; a take
  // that caught nothing and stayed as an empty layer with no step to undo it.
  for (uint32_t seed : {9739810u, 466u, 555u}) seeds.push_back(seed);
  return seeds;
}

// Every command that records history is driven by a group or left out by one with its reason.
TEST(SessionHistoryRandom, EveryCommandThatRecordsHistoryIsDrivenOrLeftOutWithAReason) {
  std::set<uint16_t> driven;
  std::set<uint16_t> leftOut;
  for (const DriverGroup& group : AllGroups()) {
    for (const Driver& d : group.drivers) driven.insert(d.alternative);
    for (const LeftOutCommand& c : group.leftOut) {
      EXPECT_GT(std::string(c.reason).size(), 20u) << "alternative " << c.alternative << " needs its reason";
      leftOut.insert(c.alternative);
    }
  }
  for (uint16_t alternative = 0; alternative < kCoreCommandAlternativeCount; ++alternative) {
    if (SessionHistoryKindsRecordedBy(alternative) == 0) continue;
    SCOPED_TRACE("alternative " + std::to_string(alternative));
    EXPECT_TRUE(driven.count(alternative) + leftOut.count(alternative) == 1)
        << (driven.count(alternative) ? "both driven and left out" : "neither driven nor left out");
  }
}

TEST(SessionHistoryRandom, UndoingEverythingGivesTheFirstSessionAndRedoingTheLast) {
  for (uint32_t seed : Seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with TW_HISTORY_SEED=" + std::to_string(seed) + ")");
    RandomHistoryRun run(seed);
    if (run.driverCount() == 0) GTEST_SKIP() << "no command that records history has its handler yet";
    // The session as it was whenever the undo stack had a given depth, and the edits made by then:
    // undoing back to that depth must give that session again.
    std::vector<std::pair<std::string, size_t>> atDepth(1, {run.fingerprint(), 0});
    const auto note = [&] {
      const size_t depth = History(run.rig()).undoStack().size();
      atDepth.resize(depth + 1);
      atDepth[depth] = {run.fingerprint(), run.log().size()};
    };
    for (int i = 0; i < 30; ++i) {
      run.step(note);
      note();
    }
    ASSERT_LE(History(run.rig()).undoStack().size(), 127u) << "the sequence stays below the stack cap";
    const std::string first = atDepth[0].first;
    const std::string last = run.fingerprint();
    const auto edits = [&](size_t count) {
      std::string names;
      for (size_t e = 0; e < count && e < run.log().size(); ++e) names += run.log()[e] + "; ";
      return names;
    };
    run.undoAll([&](size_t depth) {
      if (depth >= atDepth.size() || atDepth[depth].first.empty()) return true;
      const bool same = atDepth[depth].first == run.fingerprint();
      std::string undone;
      if (!History(run.rig()).redoStack().empty()) {
        const SessionHistoryAction& r = History(run.rig()).redoStack().back();
        undone = std::string(" last undone: ") + r.displayName(false) + " kind " + std::to_string(r.kind) + " new " +
                 std::to_string(r.newFloat) + " old " + std::to_string(r.oldFloat) + " gesture " + std::to_string(r.gestureId) +
                 " continuous " + std::to_string(r.continuous);
      }
      EXPECT_TRUE(same) << "undone to depth " << depth << undone << " after: " << edits(atDepth[depth].second + 1)
                        << FingerprintDiff(atDepth[depth].first, run.fingerprint());
      return same;
    });
    EXPECT_TRUE(History(run.rig()).undoStack().empty()) << edits(run.log().size());
    EXPECT_SAME_SESSION(first, run.fingerprint());
    run.redoAll();
    EXPECT_TRUE(History(run.rig()).redoStack().empty()) << edits(run.log().size());
    EXPECT_SAME_SESSION(last, run.fingerprint());
  }
}

}  // namespace
}  // namespace tw::test
