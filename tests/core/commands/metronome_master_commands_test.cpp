/*
 * Sends metronome, master, pfl and master recording commands through a core loop and checks the
 * song, the undo history, the preferences and the published UI events. A builder wraps the payload
 * in a CoreCommand, post() queues it, and the next runPasses(1) carries it out, so results are
 * read after that pass. takeEvents() drains what was published, which is why start-up events are
 * taken before the command under test. The two table tests build a new rig for each row; the
 * fixture tests send several commands to one rig and depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "runtime/song_settings.h"
#include "bus/ui_event.h"
#include "core/loop/core_loop.h"
#include "core/history/session_history.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/command_builder.h"
#include "support/core_loop_rig.h"
#include "support/float_limits.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

using test::CoreLoopRig;

using test::kInf;
using test::kNaN;

using test::Make;

// The pfl flag picks the command type, and both types carry the list in a HeapBox. The list is
// moved in either branch, so the caller's argument is used up once.
CoreCommand Channels(bool pfl, std::vector<int32_t> list) {
  if (pfl) {
    cmd::PflSetOutputChannels p;
    p.channels = HeapBox<std::vector<int32_t>>::make(std::move(list));
    return CoreCommand(p);
  }
  cmd::MasterSetOutputChannels p;
  p.channels = HeapBox<std::vector<int32_t>>::make(std::move(list));
  return CoreCommand(p);
}

CoreCommand RecordStart(const std::string& path) {
  cmd::MasterRecordStart p;
  p.path = HeapBox<std::string>::make(path);
  return CoreCommand(p);
}

enum class Published { None, Metronome, Master, Pfl };

// Looks for one kind of state event in a batch that was already taken. Published::None matches no
// branch and gives false, so a caller that expects silence has to ask for the three real kinds in
// turn.
bool Holds(const std::vector<UiEvent>& events, Published what) {
  for (const UiEvent& e : events) {
    if (what == Published::Metronome && e.holds<MetronomeStateChanged>()) return true;
    if (what == Published::Master && e.holds<MasterStateChanged>()) return true;
    if (what == Published::Pfl && e.holds<PflStateChanged>()) return true;
  }
  return false;
}

// gtest builds a new fixture for each test, so history and song state never carry over from one
// TEST_F to the next, but they do add up between run() calls inside one test.
class MetronomeMasterCommandsTest : public ::testing::Test {
 protected:
  MetronomeMasterCommandsTest() {
    // The engine state is set before the first pass, and the events of that pass are thrown away,
    // so a later Holds() cannot succeed on something published at start-up.
    rig.setEngineRunning(false, 48000.0, 256);
    rig.runPasses(1);
    rig.takeEvents();
  }

  // One command, one pass: the command's effects can be checked as soon as this returns. A failed
  // ASSERT leaves run() before the pass but does not stop the calling test, so later checks would
  // then see the old state.
  void run(CoreCommand command) {
    ASSERT_TRUE(rig.post(command));
    rig.runPasses(1);
  }

  SessionHistoryStack& undo() { return rig.loop().history().undoStack(); }
  Master& master() { return *rig.song().master; }

  CoreLoopRig rig;
};

// One command on a fresh session: what it changes, what it records and what it publishes.
struct EditCase {
  const char* name;
  std::function<CoreCommand()> make;
  // Selects which field of the history entry is compared with param: 31, 32 and 28 each have their
  // own, and 29 has none.
  int kind;        // history kind recorded, -1 none
  int param;       // its sub-kind
  // Tells apart targets that share a kind and sub-kind: the return or cut index, or 0 for the
  // master outputs and 1 for the pfl outputs. Rows without such a target expect -1.
  int extraIndex;  // its extra index
  Published published;
};

// Every row must differ from the value a fresh session has, otherwise the fingerprint and the
// revision would stay put and the row would fail.
TEST(MetronomeMasterCommands, ValueEditsChangeRecordAndPublish) {
  const EditCase cases[] = {
      {"metronome volume", [] { return Make<cmd::MetronomeSetVolume>([](auto& p) { p.volume = 0.25f; }); }, 31, 0, -1,
       Published::Metronome},
      {"metronome to the master", [] { return Make<cmd::MetronomeSetRoute>([](auto& p) { p.toPfl = 0; }); }, 32, 1,
       -1, Published::Metronome},
      {"metronome muted", [] { return Make<cmd::MetronomeSetMuted>([](auto& p) { p.muted = 1; }); }, 32, 0, -1,
       Published::Metronome},
      {"metronome mute", [] { return Make<cmd::MetronomeMute>(); }, 32, 0, -1, Published::Metronome},
      {"master volume", [] { return Make<cmd::MasterSetVolume>([](auto& p) { p.volume = 0.5f; }); }, 28, 0, -1,
       Published::Master},
      {"return level", [] {
         return Make<cmd::MasterSetReturnLevel>([](auto& p) {
           p.index = 1;
           p.level = 0.25f;
         });
       }, 28, 2, 1, Published::Master},
      {"cut frequency", [] {
         return Make<cmd::MasterSetCutParam>([](auto& p) {
           p.index = 4;
           p.value = 200.0f;
         });
       }, 28, 3, 4, Published::Master},
      {"master outputs", [] { return Channels(false, {2, 3}); }, 29, 0, 0, Published::Master},
      {"pfl volume", [] { return Make<cmd::PflSetVolume>([](auto& p) { p.volume = 0.5f; }); }, 28, 1, -1,
       Published::Pfl},
      {"pfl outputs", [] { return Channels(true, {4, 5}); }, 29, 0, 1, Published::Pfl},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    CoreLoopRig rig;
    rig.runPasses(1);
    rig.takeEvents();
    // Both baselines are taken after the first pass, so changes made while the rig settles are not
    // credited to the command.
    const std::string before = rig.fingerprint();
    const uint64_t revision = rig.song().editRevision.load();
    ASSERT_TRUE(rig.post(c.make()));
    rig.runPasses(1);
    EXPECT_NE(rig.fingerprint(), before);
    EXPECT_GT(rig.song().editRevision.load(), revision);
    const auto& undo = rig.loop().history().undoStack();
    ASSERT_EQ(undo.size(), 1u);
    EXPECT_EQ(undo.back().kind, static_cast<uint32_t>(c.kind));
    // Kind 29 falls through to 0, so its rows must state param 0. The return level row shows the
    // full path: kind 28 reads masterParam, which must be 2, and extraIndex must be 1 for the
    // return that was set.
    const int param = c.kind == 31 ? undo.back().metronomeParam
                      : c.kind == 32 ? undo.back().sessionSettingParam
                      : c.kind == 28 ? undo.back().masterParam
                                     : 0;
    EXPECT_EQ(param, c.param);
    EXPECT_EQ(undo.back().extraIndex, c.extraIndex);
    // This proves the expected event is present; it does not rule out further events of another
    // kind. The refusal test below makes that stricter check.
    EXPECT_TRUE(Holds(rig.takeEvents(), c.published));
  }
}

// Commands that must leave the session exactly as it was: bad indices, values that are not
// finite, and values the setting already has.
struct RefusalCase {
  const char* name;
  std::function<CoreCommand()> make;
  // Refused commands differ here: bad indices, cut values and a pause while idle stay silent,
  // while a volume that is not finite and a needless unmute still publish the unchanged state.
  Published published;  // what is still published (None: nothing)
};

TEST(MetronomeMasterCommands, RefusedValuesChangeNothing) {
  const RefusalCase cases[] = {
      {"return index 4", [] {
         return Make<cmd::MasterSetReturnLevel>([](auto& p) {
           p.index = 4;
           p.level = 0.5f;
         });
       }, Published::None},
      {"return level NaN", [] {
         return Make<cmd::MasterSetReturnLevel>([](auto& p) {
           p.index = 0;
           p.level = kNaN;
         });
       }, Published::None},
      {"cut index 6", [] {
         return Make<cmd::MasterSetCutParam>([](auto& p) {
           p.index = 6;
           p.value = 1.0f;
         });
       }, Published::None},
      {"cut value infinite", [] {
         return Make<cmd::MasterSetCutParam>([](auto& p) {
           p.index = 2;
           p.value = kInf;
         });
       }, Published::None},
      {"cut value already set", [] {
         // A fresh session already has 80 at index 4, so this row exercises the no-change path
         // with a valid index and a finite value. The edit table sends 200 to the same index and
         // expects a record.
         return Make<cmd::MasterSetCutParam>([](auto& p) {
           p.index = 4;
           p.value = 80.0f;
         });
       }, Published::None},
      {"master volume NaN", [] { return Make<cmd::MasterSetVolume>([](auto& p) { p.volume = kNaN; }); },
       Published::Master},
      {"master volume infinite", [] { return Make<cmd::MasterSetVolume>([](auto& p) { p.volume = kInf; }); },
       Published::Master},
      {"pfl volume NaN", [] { return Make<cmd::PflSetVolume>([](auto& p) { p.volume = kNaN; }); }, Published::Pfl},
      {"metronome volume NaN", [] { return Make<cmd::MetronomeSetVolume>([](auto& p) { p.volume = kNaN; }); },
       Published::Metronome},
      {"pause while idle", [] { return Make<cmd::MasterRecordSetPaused>([](auto& p) { p.paused = 1; }); },
       Published::None},
      {"metronome unmute while unmuted", [] { return Make<cmd::MetronomeUnmute>(); }, Published::Metronome},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    CoreLoopRig rig;
    rig.runPasses(1);
    rig.takeEvents();
    const std::string before = rig.fingerprint();
    const uint64_t revision = rig.song().editRevision.load();
    ASSERT_TRUE(rig.post(c.make()));
    rig.runPasses(1);
    EXPECT_EQ(rig.fingerprint(), before);
    EXPECT_EQ(rig.song().editRevision.load(), revision);
    EXPECT_TRUE(rig.loop().history().undoStack().empty());
    // The batch is taken once and kept, because a second takeEvents() would not return the same
    // events for the next kind in the loop.
    const std::vector<UiEvent>& events = rig.takeEvents();
    for (Published p : {Published::Metronome, Published::Master, Published::Pfl}) {
      // Presence must match exactly for each kind: the row's own event has to be there and the
      // other two must be missing. With None, all three must be missing.
      EXPECT_EQ(Holds(events, p), p == c.published) << static_cast<int>(p);
    }
    // Both volumes are tested on every row, so a NaN or infinity that ends up on the other bus is
    // caught too.
    EXPECT_TRUE(std::isfinite(rig.song().master->masterVolume.load()));
    EXPECT_TRUE(std::isfinite(rig.song().master->pflVolume.load()));
  }
}

TEST_F(MetronomeMasterCommandsTest, ReturnLevelIsClampedAndOutlivesTheSession) {
  run(Make<cmd::MasterSetReturnLevel>([](auto& p) {
    p.index = 2;
    p.level = 0.5f;
  }));
  // 0.5 is stored first, so that 1.5 is a real change and has to be cut down to 1.0 rather than
  // refused.
  run(Make<cmd::MasterSetReturnLevel>([](auto& p) {
    p.index = 2;
    p.level = 1.5f;
  }));
  EXPECT_FLOAT_EQ(master().getReturnLevel(2), 1.0f);
  // The preferences are read without going through the song, which shows the clamped 1.0 was
  // mirrored there, not the 1.5 that was sent. Return index 2 counts from zero and lands in
  // masterReturnFx3.
  EXPECT_FLOAT_EQ(GetPreferencesSnapshot().masterReturnFx3, 1.0f);
  run(Make<cmd::MasterSetCutParam>([](auto& p) {
    p.index = 5;
    p.value = 9000.0f;
  }));
  EXPECT_FLOAT_EQ(GetPreferencesSnapshot().masterHiCutFreq, 9000.0f);
}

TEST_F(MetronomeMasterCommandsTest, UnchangedOutputListStillMirrorsAndPublishesWithoutHistory) {
  const std::vector<int32_t> current = master().get_pfl_outChs();
  // Sends back the very list the pfl has, so nothing is there to undo, yet the event and the
  // preferences copy are still expected.
  run(Channels(true, current));
  EXPECT_TRUE(undo().empty());
  EXPECT_TRUE(Holds(rig.takeEvents(), Published::Pfl));
  const SongSettings prefs = GetPreferencesSnapshot();
  EXPECT_EQ(std::vector<int32_t>(prefs.pflOutputChannels.begin(), prefs.pflOutputChannels.end()), current);
  run(Channels(false, {6, 7}));
  const SongSettings after = GetPreferencesSnapshot();
  // Compared with what the master holds rather than with {6, 7}, so the preferences must follow
  // the list that was really installed.
  EXPECT_EQ(std::vector<int32_t>(after.masterOutputChannels.begin(), after.masterOutputChannels.end()),
            master().get_outChs());
  // A size of one also confirms that the unchanged pfl list before it left no entry behind.
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().newOutputChannels, master().get_outChs());
}

// A mono master output differs from the tracks' stereo pair, so each track on the master bus
// takes a new list; it must stay on the bus, and undo and redo must give each state back.
TEST_F(MetronomeMasterCommandsTest, MasterOutputChangesAndTheirUndoKeepTheTracksOnTheMasterBus) {
  // If the track did not start on the master bus, the bus checks below would say nothing about
  // staying on it.
  Track* track = rig.song().tracks[0];
  ASSERT_EQ(track->get_output_target(), "master");
  const std::string before = rig.fingerprint();
  run(Channels(false, {0}));
  EXPECT_EQ(master().get_outChs(), (std::vector<int32_t>{0}));
  const std::string changed = rig.fingerprint();
  for (const char* step : {"undo", "redo"}) {
    SCOPED_TRACE(step);
    // The bus is checked before the step is run: the first round looks at the state after the
    // change, the second at the state after undo. The state after redo is covered by the
    // fingerprint alone.
    for (Track* t : rig.song().tracks) {
      EXPECT_EQ(t->get_output_target(), "master");
      EXPECT_EQ(t->engine_output_route(), EngineOutputRoute::kMaster);
    }
    const bool undoing = std::string(step) == "undo";
    run(undoing ? CoreCommand(cmd::SessionUndo{}) : CoreCommand(cmd::SessionRedo{}));
    EXPECT_EQ(rig.fingerprint(), undoing ? before : changed);
  }
}

// A track added while the master plays out of one channel must take that list too, or a later
// change of the master's outputs and its undo hand the new track a list it never had.
TEST_F(MetronomeMasterCommandsTest, ATrackAddedUnderAMonoMasterComesBackWithItsListOnUndo) {
  run(Channels(false, {0}));
  cmd::TrackAdd add;
  // The insert index equals the current track count, so the new track goes to the end and the
  // existing ones keep their positions.
  add.trackId = -1;
  add.trackType = 1;
  add.insertIndex = static_cast<int32_t>(rig.song().tracks.size());
  run(CoreCommand(std::move(add)));
  // Taken after the track was added, because the single undo below must take back the change from
  // {0} to {1} and leave the added track in place.
  const std::string before = rig.fingerprint();
  run(Channels(false, {1}));
  run(CoreCommand(cmd::SessionUndo{}));
  EXPECT_EQ(rig.fingerprint(), before);
}

TEST_F(MetronomeMasterCommandsTest, SilencingTheMetronomeResetsTheMasterMeters) {
  struct Case {
    const char* name;
    CoreCommand command;
    bool resets;
  };
  // The rows run in order on one rig, so each starts from the metronome state the previous row
  // left, such as unmute following mute. Reordering them changes what is tested.
  const Case cases[] = {
      {"volume 0", Make<cmd::MetronomeSetVolume>([](auto& p) { p.volume = 0.0f; }), true},
      {"volume 0.3", Make<cmd::MetronomeSetVolume>([](auto& p) { p.volume = 0.3f; }), false},
      {"mute", Make<cmd::MetronomeMute>(), true},
      {"unmute", Make<cmd::MetronomeUnmute>(), false},
      {"route", Make<cmd::MetronomeSetRoute>([](auto& p) { p.toPfl = 1; }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peak is set again before each row, since an earlier reset would otherwise leave it at
    // zero and make a row that must not reset look like one that does.
    master().masterMeters.peak[0].store(0.5f);
    run(c.command);
    EXPECT_EQ(master().masterMeters.peak[0].load() == 0.0f, c.resets);
  }
}

TEST_F(MetronomeMasterCommandsTest, RecordingStartsOnlyOnAWritablePath) {
  test::ScopedTempDir dir;
  const std::filesystem::path blocker = dir.path() / "not-a-folder";
  // The temporary stream is closed at the end of the statement, leaving a regular file. A path
  // below it cannot be opened, because its parent is not a folder.
  std::ofstream(blocker) << "x";
  struct Case {
    const char* name;
    std::string path;
  };
  const Case refused[] = {
      {"empty path", ""},
      {"folder that is a file", (blocker / "take.wav").string()},
      {"the path is a folder", dir.path().string()},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    run(RecordStart(c.path));
    EXPECT_FALSE(master().recording.load());
    // A refused start still publishes the master state. Taking the events in each round means
    // every row must produce its own.
    EXPECT_TRUE(Holds(rig.takeEvents(), Published::Master));
  }
  const std::filesystem::path take = dir.path() / "take.wav";
  run(RecordStart(take.string()));
  EXPECT_TRUE(master().recording.load());
  run(Make<cmd::MasterRecordSetPaused>([](auto& p) { p.paused = 1; }));
  EXPECT_TRUE(master().recordingPaused.load());
  EXPECT_TRUE(Holds(rig.takeEvents(), Published::Master));
  // The recording is stopped inside the test body because dir is a local and is destroyed before
  // the fixture's rig.
  run(Make<cmd::MasterRecordStop>());
  EXPECT_FALSE(master().recording.load());
  EXPECT_TRUE(std::filesystem::exists(take));
  EXPECT_TRUE(undo().empty()) << "recording is not an edit";
}

}  // namespace
}  // namespace tw
