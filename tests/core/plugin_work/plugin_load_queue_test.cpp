// The plug-in load queue driven pass by pass through the real core loop: built-in effects as
// real occupants, created on a UI thread the test pumps, and scripted plug-ins adopted into
// real slot holders where a case needs an instrument or a fixed answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/paths.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history_action.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_gui_manager.h"
#include "plugins/plugin_session_access.h"
#include "session/song/song.h"
#include "session/song/song_plugin_access.h"
#include "session/tracks/track.h"
#include "core/plugin_command_fixture.h"
#include "support/core_loop_rig.h"
#include "support/log_capture.h"
#include "support/posted_ui_thread.h"
#include "support/stub_plugin.h"
#include "support/vst3_test_paths.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Drives the load queue by alternating the three hands that move a load along: load() posts the
// command, pass() lets the core loop take it or look at it again, and ui.pump() runs the creation
// the loop handed to the UI thread. A load therefore settles only in a pass that follows the pump,
// and a restore with a saved state needs one more pump and pass. The tests read the result from
// the slot, the pending lists, the undo stack and the events of the last pass. The later tests
// work the same way on the queue of editor windows waiting to open, with the clock moved by hand.
class PluginLoadQueueTest : public test::PluginCommandFixture {};

// The first pass sends the creation off and leaves the load pending. The pump creates the plug-in,
// and only the second pass sees it in the slot, publishes it and records the undo.
TEST_F(PluginLoadQueueTest, PageLoadCompletesWhenThePluginIsThereAndRecordsItsUndo) {
  load(0, 3, "native:gain");
  rig.runPasses(1);
  EXPECT_EQ(core().pendingPluginLoadCount.load(), 1u) << "waits for the UI thread to create it";
  const auto requested = test::All<PluginSlotsChanged>(drained());
  ASSERT_EQ(requested.size(), 1u) << "the request publishes the chain at once";
  EXPECT_EQ(requested[0]->changedSlot, 3);

  ui.pump();
  pass();
  EXPECT_EQ(core().pendingPluginLoadCount.load(), 0u);
  ASSERT_TRUE(plugin(0, 3));
  // pass() empties the bus before it runs, so this holds just what the settling pass published.
  // Both filters below share one drain because All() returns pointers into the fixture's event
  // vector, which the next drained() overwrites; the pointers in `requested` are stale from here
  // on.
  const std::vector<UiEvent>& out = drained();
  const auto chains = test::All<PluginSlotsChanged>(out);
  ASSERT_FALSE(chains.empty());
  EXPECT_TRUE(chains.back()->occupied[3]);
  EXPECT_EQ(chains.back()->names[3], "Gain");
  const auto windows = test::All<PluginWindowStateChanged>(out);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_FALSE(windows[0]->open);
  ASSERT_EQ(undo().size(), 1u);
  // Undoing a load means removing a plug-in, so the entry is a removal that refers to the loaded
  // plug-in through a weak reference.
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::PluginRemoveChecked);
  EXPECT_EQ(undo()[0].pluginRef.lock(), plugin(0, 3));
  EXPECT_EQ(plugin(0, 3)->sessionGenerationStamp.load(), rig.song().projectSessionGeneration.load())
      << "stamped with the generation editor edits must carry";
}

// Each case takes its own slot on track 1, so nothing left by one case changes what the next
// finds: slot 0 stays empty, slot 1 gets an EQ first and slot 2 gets a missing mark.
TEST_F(PluginLoadQueueTest, UndoIsRecordedOnlyForALoadIntoAnEmptyUnmarkedSlot) {
  struct Case {
    const char* name;
    bool occupied;
    bool missing;
    size_t undoEntries;
  };
  const Case cases[] = {
      {"empty", false, false, 1},
      {"occupied", true, false, 0},
      {"marked missing", false, true, 0},
  };
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track* track = rig.song().get_track_by_id(1);
    if (c.occupied) {
      load(1, slot, "native:eq");
      pass();
      ui.pump();
      pass();
    }
    if (c.missing) track->set_missing_plugin(slot, "Lost");
    // The EQ that fills the slot was itself a load into an empty slot and recorded an undo, as did
    // the case before. Without the clear the "occupied" case would count those entries instead of
    // 0.
    undo().clear();
    load(1, slot, "native:gain");
    pass();
    ui.pump();
    pass();
    ASSERT_TRUE(plugin(1, slot));
    EXPECT_EQ(plugin(1, slot)->getName(), "Gain");
    EXPECT_EQ(undo().size(), c.undoEntries);
    EXPECT_FALSE(track->get_missing_plugin(slot, nullptr)) << "a load clears the missing mark";
    ++slot;
  }
}

// Both commands are posted before the single pass, so the loop meets them together. The later one
// wins, and one undo entry remains, not two.
TEST_F(PluginLoadQueueTest, SecondLoadIntoTheSameSlotInOneBatchCancelsTheFirst) {
  load(0, 0, "native:eq");
  load(0, 0, "native:gain");
  pass();
  EXPECT_EQ(core().pendingPluginLoads.size(), 1u);
  EXPECT_EQ(core().pendingPluginLoads[0].path, "native:gain");
  ui.pump();
  pass();
  EXPECT_EQ(plugin(0, 0)->getName(), "Gain");
  EXPECT_EQ(undo().size(), 1u);
  EXPECT_TRUE(core().pendingPluginLoads.empty());
}

TEST_F(PluginLoadQueueTest, RestoreWaitsForTheEventBusAndTimesOutTwentySecondsAfterItsDispatch) {
  load(0, 2, "/nowhere/never-created.vst3", true);
  PluginWindowStateChanged undelivered{};
  ASSERT_TRUE(PublishPluginWindowStateChanged(undelivered));
  // The passes are run on the rig directly because pass() would take the undelivered event off the
  // bus and so release the restore this check wants held.
  rig.runPasses(2);
  ASSERT_EQ(core().pendingPluginLoads.size(), 1u);
  EXPECT_FALSE(core().pendingPluginLoads[0].loadIssued) << "held while events wait undelivered";

  rig.clock().advanceMs(15'000);
  pass();  // publishes the periodic transport state, which holds the restore once more
  pass();
  ASSERT_TRUE(core().pendingPluginLoads[0].loadIssued);
  // The creation never reaches the UI thread, so the slot never gets a plug-in.
  rig.clock().advanceMs(19'000);
  pass();
  EXPECT_EQ(core().pendingPluginLoads.size(), 1u) << "34 s after the request but 19 s after dispatch";
  // The limit counts from the dispatch at 15 s, not from the request: 15 + 19 = 34 s is still
  // pending, and one more second makes 20 s since dispatch and ends the load.
  rig.clock().advanceMs(1'000);
  pass();
  EXPECT_TRUE(core().pendingPluginLoads.empty());
  std::string name;
  EXPECT_TRUE(rig.song().get_track_by_id(0)->get_missing_plugin(2, &name));
  // The placeholder is named after the file, without its folder or extension.
  EXPECT_EQ(name, "never-created");
}

// A failed restore must keep the slot's place visible, so both ways of failing end with a missing
// mark on an empty slot and the same reason in the log.
TEST_F(PluginLoadQueueTest, FailedRestoreLeavesALoadFailedPlaceholder) {
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"missing file", "/nowhere/gone.vst3"},
      {"path the holder's policy refuses", test::Vst3TestBundleDir()},
  };
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the log line of the first case from satisfying the check
    // of the second.
    test::LogCapture log;
    load(1, slot, c.path, true);
    pass();
    // A restore is held while events wait on the bus. pass() drains at its start, so this second
    // pass offers the restore an empty bus before the UI thread is pumped.
    pass();
    ui.pump();
    pass();
    EXPECT_TRUE(core().pendingPluginLoads.empty());
    EXPECT_FALSE(plugin(1, slot));
    EXPECT_TRUE(rig.song().get_track_by_id(1)->get_missing_plugin(slot, nullptr));
    EXPECT_NE(log.Finish().find("reason=load_failed"), std::string::npos);
    ++slot;
  }
}

TEST_F(PluginLoadQueueTest, LoadTheLoaderRefusesIsDroppedAtOnceAndDoesNotHoldUpTheNext) {
  struct Case {
    const char* name;
    int32_t trackId;
    int32_t slot;
    const char* path;
    bool heldAPluginBefore;
  };
  const Case cases[] = {
      {"unknown built-in id on a track", 0, 0, "native:unknown", false},
      {"unsupported file kind on a track", 1, 1, "/plugins/effect.component", false},
      {"unknown id on the master bus", -2, 2, "native:unknown", false},
      {"slot whose earlier load finished", 0, 3, "native:unknown", true},
  };
  // The loads queued behind go to slots 10 to 13 of track 1, clear of slot 1 on the same track,
  // which one of the refused loads uses.
  int32_t behind = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading and then ejecting leaves the slot empty after a load that succeeded, so this case
    // shows that the earlier success is not taken as the answer to the refused load.
    if (c.heldAPluginBefore) {
      load(c.trackId, c.slot, "native:eq");
      pass();
      ui.pump();
      pass();
      post(CoreCommand(cmd::TrackEjectPlugin{c.trackId, c.slot}));
    }
    load(c.trackId, c.slot, c.path);
    load(1, behind, "native:gain");
    pass();
    // Two loads were posted and one remains: the built-in gain, which still needs the UI thread.
    // The refused one did not wait for a pump or a timeout.
    EXPECT_EQ(core().pendingPluginLoads.size(), 1u) << "the refused load leaves the queue in its own pass";
    ui.pump();
    pass();
    EXPECT_TRUE(core().pendingPluginLoads.empty());
    EXPECT_FALSE(plugin(c.trackId, c.slot));
    EXPECT_TRUE(plugin(1, behind)) << "the load queued behind it went ahead";
    ++behind;
  }
}

// The queue compares the path of the plug-in it finds with the path it asked for. Here it asked
// for "native:gain" and finds "/plugins/synth.vst3", so an undo entry would have pointed at a
// plug-in this load did not bring.
TEST_F(PluginLoadQueueTest, LoadReadyWithAnotherPathInTheSlotIsDroppedWithoutUndo) {
  load(0, 1, "native:gain");
  pass();
  // Another plug-in took the slot before the queue saw the load finish.
  holder(0, 1)->adoptPlugin(std::make_shared<test::Instrument>());
  pass();
  EXPECT_TRUE(core().pendingPluginLoads.empty());
  EXPECT_TRUE(undo().empty());
  EXPECT_FALSE(holder(0, 1)->isBypassed());
}

TEST_F(PluginLoadQueueTest, InstrumentOnTheMasterBusIsRemovedWithTheUsersMessage) {
  // This load is only there to give master slot 0 a real holder; the instrument then takes the
  // gain's place in it.
  rig.song().master->loadVSTPlugin("native:gain", 0);
  ui.pump();
  auto synth = std::make_shared<test::Instrument>();
  holder(-2, 0)->adoptPlugin(synth);
  PendingPluginLoad record;
  record.trackId = -2;
  record.slot = 0;
  // The record carries the instrument's own path and the current session generation, so it is
  // judged as a finished load and not dropped as replaced or outdated. With recordLoadUndo set,
  // the empty undo stack below shows that the refusal suppressed the entry.
  record.path = synth->getPath();
  record.loadIssued = true;
  record.recordLoadUndo = true;
  record.sessionGeneration = rig.song().projectSessionGeneration.load();
  core().pendingPluginLoads.push_back(record);
  pass();
  ui.pump();
  EXPECT_FALSE(plugin(-2, 0));
  EXPECT_TRUE(undo().empty());
  const auto infos = test::All<InfoMessage>(drained());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]->code, 1001);
  EXPECT_EQ(infos[0]->text, "Plugin not loaded: the master bus only accepts audio effects, not VST instruments.");
}

// Adds a project folder on disk and a real saved state to restore from. The state is made in slot
// 31 of track 1, away from the track 0 slots the tests restore into.
class SnapshotRestoreTest : public PluginLoadQueueTest {
 protected:
  // A saved gain state at `gain`, written by a real gain effect into `file`.
  void saveGainState(const fs::path& file, double gain) {
    load(1, 31, "native:gain");
    pass();
    ui.pump();
    pass();
    ASSERT_TRUE(plugin(1, 31));
    plugin(1, 31)->setNativeParameter(0, gain);
    ASSERT_TRUE(plugin(1, 31)->SaveChunk(file.string().c_str()));
  }
  // The process id in the name keeps test runs side by side apart. The project sits one level down
  // in "song" so that its parent can hold a file outside the project, and the tests remove that
  // parent when they finish.
  fs::path project() {
    const fs::path dir = fs::temp_directory_path() / ("tw-restore-" + std::to_string(::getpid())) / "song";
    fs::create_directories(dir);
    rig.song().projectDir = dir.string();
    return dir;
  }
};

TEST_F(SnapshotRestoreTest, StateFileIsAppliedOnlyFromInsideTheProjectFolder) {
  const fs::path dir = project();
  saveGainState(dir / "inside.fxb", 0.25);
  // The outside file really exists, so the ".." case can fail only because of where the path
  // leads, not because nothing is there.
  fs::copy_file(dir / "inside.fxb", dir.parent_path() / "outside.fxb", fs::copy_options::overwrite_existing);
  // A recovered checkpoint already belongs to its source project while its states stay in the
  // recovery slot it was loaded from.
  const fs::path userFolder = ResolveSettingsFilePath("SettingsPreferences.xml").parent_path();
  const fs::path recoverySlot = userFolder / "Recovery" / "slot_a" / "audio";
  const fs::path keptAside = userFolder / "Recovery.unrecovered-20260101T000000Z";
  for (const fs::path& folder : {recoverySlot, keptAside}) {
    fs::create_directories(folder);
    fs::copy_file(dir / "inside.fxb", folder / "state.fxb", fs::copy_options::overwrite_existing);
  }
  struct Case {
    const char* name;
    fs::path snapshot;
    bool applied;
  };
  const Case cases[] = {
      {"inside", dir / "inside.fxb", true},
      {"leads out through ..", dir / ".." / "outside.fxb", false},
      {"missing", dir / "absent.fxb", false},
      {"in a recovery slot", recoverySlot / "state.fxb", true},
      {"in a recovery folder kept aside", keptAside / "state.fxb", false},
  };
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case asks for the editor window too, to show that a refused state file stops neither
    // the plug-in nor its window.
    load(0, slot, "native:gain", true, c.snapshot.string(), true);
    pass();
    pass();
    ui.pump();
    pass();  // ready: the state apply is posted
    ui.pump();
    pass();
    EXPECT_TRUE(core().pendingPluginLoads.empty());
    ASSERT_TRUE(plugin(0, slot));
    // 0.25 has an exact binary form, so comparing with == is sound, and a refused state leaves the
    // gain at some other value.
    EXPECT_EQ(plugin(0, slot)->getNativeParameter(0) == 0.25, c.applied);
    // pass() counts only the events it drains before running, so those of the last pass have to be
    // counted here by hand.
    countChains(drained());
    EXPECT_GT(chainPublications, 0) << "the chain is published either way";
    chainPublications = 0;
    ASSERT_EQ(core().pendingPluginGuiOpens.size(), 1u) << "the editor auto-open is queued either way";
    // Emptied so that the next case again expects exactly one entry, its own.
    core().pendingPluginGuiOpens.clear();
    ++slot;
  }
  fs::remove_all(dir.parent_path());
}

// The UI thread finishes the creation just after a pass found the slot still empty: the load
// is not taken for a failed one, and the saved state still reaches the new plug-in.
TEST_F(SnapshotRestoreTest, CreationFinishingAsThePassFindsTheSlotEmptyStillGetsItsState) {
  const fs::path dir = project();
  saveGainState(dir / "state.fxb", 0.75);
  load(0, 0, "native:gain", true, (dir / "state.fxb").string());
  // Stops at the pass that issues the load, within four passes, because the hook below must be in
  // place before the next pass looks at the slot. The empty check comes first so that the first
  // element is never read from an empty list.
  for (int i = 0; i < 4 && (core().pendingPluginLoads.empty() || !core().pendingPluginLoads[0].loadIssued); ++i) pass();
  ASSERT_FALSE(core().pendingPluginLoads.empty());
  ASSERT_TRUE(core().pendingPluginLoads[0].loadIssued);
  ASSERT_FALSE(plugin(0, 0)) << "the creation waits on the UI thread";

  int pumped = 0;
  // The hook runs inside the pass, right where the slot was found empty, and pumping there
  // completes the creation at that very moment. Only the first call pumps; later ones would just
  // raise the count, which is checked to be 1.
  core().setLoadSlotFoundEmptyHookForTesting([&] {
    if (pumped++ == 0) ui.pump();
  });
  pass();
  // The hook refers to the local `pumped`, so it is taken out before that variable goes away.
  core().setLoadSlotFoundEmptyHookForTesting({});
  ASSERT_EQ(pumped, 1) << "the pass found the slot empty";
  ASSERT_TRUE(plugin(0, 0));
  EXPECT_EQ(core().pendingPluginLoads.size(), 1u) << "the finished load is still waiting for its state";

  pass();  // ready: the state apply is posted
  ui.pump();
  pass();
  EXPECT_TRUE(core().pendingPluginLoads.empty());
  ASSERT_TRUE(plugin(0, 0));
  EXPECT_EQ(plugin(0, 0)->getNativeParameter(0), 0.75);
  EXPECT_FALSE(rig.song().get_track_by_id(0)->get_missing_plugin(0, nullptr));
  fs::remove_all(dir.parent_path());
}

// Answers isEditorOpen from a flag and counts window requests.
class ScriptedGuiManager : public PluginGuiManager {
 public:
  // The object makes itself the installed manager for as long as it lives, so a test only has to
  // declare one locally; its destructor leaves no manager behind.
  ScriptedGuiManager() { PluginGuiManager::install(this); }
  ~ScriptedGuiManager() override { PluginGuiManager::install(nullptr); }
  void openEditor(IPlugin*) override { ++opens; }
  bool isEditorOpen(PluginFactory*) override { return open; }
  int opens = 0;
  bool open = false;
};

class ShownPlugin : public test::StubPlugin {
 public:
  ShownPlugin() : StubPlugin(nullptr, 48000, 64, "Shown", "/plugins/shown.vst3") {}
  // Lets a test decide separately what the plug-in says about its window and what the manager
  // says.
  bool isEditorShown() override { return shown; }
  bool shown = false;
};

TEST_F(PluginLoadQueueTest, AutoOpenAsksWithGrowingPausesAndGivesUpAtTwelveSeconds) {
  ScriptedGuiManager gui;
  auto p = std::make_shared<ShownPlugin>();
  Track* track = rig.song().get_track_by_id(0);
  track->plugin_slot_holder(4)->adoptPlugin(p);
  core().queuePendingPluginGuiOpen_(0, 4, p);
  // The pauses between requests are 250, 750, 1600, 3200 and 5200 ms, as seen by a loop that looks
  // every 50 ms.
  const int64_t expectedMs[] = {0, 250, 1000, 2600, 5800, 11000};
  std::vector<int64_t> askedAt;
  int64_t elapsed = 0;
  bool closed = false;
  for (; elapsed <= 12'000 && !closed; elapsed += 50) {
    const int before = gui.opens;
    core().processPendingPluginGuiOpens_();
    // The request to open reaches the manager on the UI thread, so the pump has to come before the
    // counter is compared.
    ui.pump();
    if (gui.opens != before) askedAt.push_back(elapsed);
    for (const auto* w : test::All<PluginWindowStateChanged>(drained())) closed = closed || !w->open;
    rig.clock().advanceMs(50);
  }
  EXPECT_EQ(askedAt, std::vector<int64_t>(std::begin(expectedMs), std::end(expectedMs)));
  EXPECT_TRUE(closed) << "given up with a closed window state";
  // The closed state arrives in the round at 12,000 ms, and the loop still adds its 50 ms step
  // before it tests `closed`.
  EXPECT_EQ(elapsed, 12'050);
  EXPECT_TRUE(core().pendingPluginGuiOpens.empty());
}

// An auto-open waiting for its window keeps asking for it when its track moves to another
// place in the list (and so another id), and goes once its track is deleted.
TEST_F(PluginLoadQueueTest, AutoOpenFollowsItsTrackThroughMovesAndDeletes) {
  // A deleted track stays with the undo history, so the history needs a way to free it once the
  // entry is dropped.
  HistoryResourceDiscarders discarders;
  discarders.deleteTrack = [](Track* t) { delete t; };
  SetHistoryResourceDiscarders(discarders);
  ScriptedGuiManager gui;
  Track* track = rig.song().get_track_by_id(1);
  auto p = std::make_shared<ShownPlugin>();
  track->plugin_slot_holder(5)->adoptPlugin(p);
  core().queuePendingPluginGuiOpen_(1, 5, p);

  post(CoreCommand(cmd::TrackReorder{1, 0}));
  ui.pump();
  // The track now answers to id 0, and the waiting entry must have changed with it, or it would
  // ask for a slot on whichever track took id 1.
  ASSERT_EQ(track->id, 0);
  ASSERT_EQ(core().pendingPluginGuiOpens.size(), 1u) << "still waiting for the window";
  EXPECT_EQ(core().pendingPluginGuiOpens[0].trackId, 0);
  const int before = gui.opens;
  // 300 ms is past the first pause of 250 ms, so another request is due.
  rig.clock().advanceMs(300);
  pass();
  ui.pump();
  EXPECT_GT(gui.opens, before) << "asked again for the moved track's slot";

  cmd::TrackDelete remove;
  remove.trackId = 0;
  post(CoreCommand(std::move(remove)));
  EXPECT_TRUE(core().pendingPluginGuiOpens.empty());
  // The history is cleared while the discarder is still installed, so the deleted track is freed
  // through it; resetting the discarders first would take that away.
  rig.loop().history().undoStack().clear();
  SetHistoryResourceDiscarders(HistoryResourceDiscarders{});
}

TEST_F(PluginLoadQueueTest, AutoOpenIsConfirmedStaleOrReplaced) {
  ScriptedGuiManager gui;
  Track* track = rig.song().get_track_by_id(0);
  auto p = std::make_shared<ShownPlugin>();
  track->plugin_slot_holder(5)->adoptPlugin(p);

  core().queuePendingPluginGuiOpen_(0, 5, p);
  core().processPendingPluginGuiOpens_();
  p->shown = true;
  gui.open = true;
  // Throws away the events of the first request, so the single window state counted below comes
  // from the confirmation.
  drained();
  core().processPendingPluginGuiOpens_();
  const auto confirmed = test::All<PluginWindowStateChanged>(drained());
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_TRUE(confirmed[0]->open);
  EXPECT_TRUE(core().pendingPluginGuiOpens.empty());

  gui.open = false;
  core().queuePendingPluginGuiOpen_(0, 5, p);
  core().queuePendingPluginGuiOpen_(0, 5, p);
  EXPECT_EQ(core().pendingPluginGuiOpens.size(), 1u) << "one entry per slot";
  // The entry was queued for this very plug-in, so emptying the slot leaves it nothing to open.
  track->pluginSlots[5]->takePlugin();
  const int before = gui.opens;
  core().processPendingPluginGuiOpens_();
  // Pumped before the count is compared, so that a request wrongly posted for the empty slot would
  // show up.
  ui.pump();
  EXPECT_TRUE(core().pendingPluginGuiOpens.empty()) << "stale once the slot lost the plug-in";
  EXPECT_EQ(gui.opens, before);
}

}  // namespace
}  // namespace tw
