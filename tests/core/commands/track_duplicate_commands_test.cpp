// Track duplicate through the real command bus and core loop: the copy carries its source's
// settings, routing and cells, is recorded as one undoable step, and gets the source's plug-ins
// (built-in effects and the VST3 test bundle) loaded again through the load queue, with their
// state carried in private temporary files on the paused path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "queue/off_core_reclaimer.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "core/history/session_history_action.h"
#include "core/commands/track_duplicate.h"
#include "core/commands/warp_state_commands.h"
#include "midimap_model/midi_mapping.h"
#include "platform/file_system.h"
#include "platform/user_folders.h"
#include "runtime/ui_dispatch.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "plugin_api/vst2_build_switch.h"
#include "session/layers/layer.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "core/plugin_command_fixture.h"
#include "support/layer_material.h"
#include "support/log_capture.h"
#include "support/recording_file_system.h"
#include "support/scoped_env.h"
#include "support/stub_plugin.h"
#include "support/vst2_fake_plugin/fake_vst2_control.h"
#include "support/vst2_test_paths.h"
#include "support/vst3_test_bundle.h"
#include "support/vst3_test_paths.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSnapshotFolder = "DuplicatedTrackPluginSnapshots";

class TrackDuplicateTest : public test::PluginCommandFixture {
 protected:
  TrackDuplicateTest() : runtime_("XDG_RUNTIME_DIR", runtimeDir_.path().string()) {
    HistoryResourceDiscarders d;
    d.deleteTrack = [](Track* t) { delete t; };
    d.deleteScene = [](Scene* s) { delete s; };
    SetHistoryResourceDiscarders(d);
  }
  ~TrackDuplicateTest() override {
    core().pendingPluginLoads.clear();
    rig.loop().history().undoStack().clear();
    rig.loop().history().redoStack().clear();
    SetHistoryResourceDiscarders(HistoryResourceDiscarders{});
  }

  void duplicate(int32_t source, int32_t position = -1) {
    cmd::TrackDuplicate c;
    c.srcTrackId = source;
    c.insertPosition = position;
    ASSERT_TRUE(rig.post(CoreCommand(c)));
    pass();
  }
  Track* track(int32_t id) { return rig.song().get_track_by_id(id); }
  std::vector<int32_t> order() {
    std::vector<int32_t> ids;
    for (Track* t : rig.song().tracks) ids.push_back(t->id);
    return ids;
  }
  // Loads a plug-in straight into a slot of a track, as a finished load leaves it.
  void occupy(int32_t trackId, int32_t slot, const std::string& path) {
    track(trackId)->loadVSTPluginUtf8(path, slot);
    ui.pump();
    ASSERT_TRUE(plugin(trackId, slot)) << path;
  }
  // Runs the load queue until it is empty (or gives up).
  void settleLoads() {
    for (int i = 0; i < 40 && !core().pendingPluginLoads.empty(); ++i) {
      ui.pump();
      pass();
    }
    ui.pump();
  }
  fs::path snapshotFolder() { return platform::GetPrivateTempFolder() / kSnapshotFolder; }

  // The fingerprint lines of one track with what a copy must differ in (id, name, selection,
  // layer ids and the copies' playing flag) taken out.
  std::string settingsOf(int32_t id) {
    std::istringstream lines(rig.fingerprint());
    std::string line;
    std::string out;
    bool inside = false;
    const std::string head = "track " + std::to_string(id) + " ";
    while (std::getline(lines, line)) {
      if (line.rfind(head, 0) == 0) inside = true;
      if (!inside) continue;
      line = std::regex_replace(line, std::regex("^track \\d+ name=.* type="), "type=");
      line = std::regex_replace(line, std::regex(" sel=\\d"), "");
      line = std::regex_replace(line, std::regex("layer -?\\d+ "), "layer ");
      line = std::regex_replace(line, std::regex("playing=\\d"), "");
      out += line + '\n';
      if (line.rfind("  more mutedByPfl", 0) == 0) break;
    }
    return out;
  }

  test::ScopedTempDir runtimeDir_;
  test::ScopedEnv runtime_;
};

std::vector<Layer*> UsedLayersOf(const Scene& cell) {
  std::vector<Layer*> used;
  for (Layer* l : cell.layers) {
    if (l && !l->slotFree) used.push_back(l);
  }
  return used;
}

// Sets most of a track's values away from their defaults.
void Dress(Track& t) {
  t.set_volume(0.7f);
  t.set_gain(1.3f);
  t.set_pan(0.2f);
  t.set_feedback(0.4f);
  t.set_monitor_level(0.3f);
  t.set_muted(true);
  t.set_reverse(true);
  t.set_reverse_sync_mode(1);
  t.set_play_lock(true);
  t.set_autospread(true);
  t.set_continuous_overdub(true);
  t.set_layers_random_panning(false);
  t.set_fade_in(200);
  t.set_fade_out(300);
  t.set_rm_start_with_master(true);
  t.set_rm_link_start(true);
  t.set_rm_max_record_seconds(45);
  t.set_monitor_style(1);
  t.set_monitor_auto_behavior(1);
  t.set_midi_output_mode(2);
  t.set_midi_input_device("Keys", 3);
  t.set_eq_band(0, 0.25f);
  t.set_eq_band(2, 1.0f);
  t.set_fx_send(1, 0.6f);
  t.fxPreMask = 0b0010;
  t.set_armed(true);
  t.currentSceneIndex = 2;
  t.set_output_bus("pfl");
}

// The copy has its source's settings, routing and cells whatever the kind of track; a Return
// track is not copied (it could never be deleted again).
TEST_F(TrackDuplicateTest, CopyCarriesSettingsRoutingAndCellsOfEveryKindOfTrack) {
  struct Case {
    const char* name;
    int32_t type;
    bool recordMonitor;
    bool copied;
  };
  const Case cases[] = {
      {"audio", TrackType::kAudio, false, true},
      {"midi", TrackType::kMidi, false, true},
      {"record monitor", TrackType::kRecordMonitor, true, true},
      {"return", TrackType::kReturn, false, false},
  };
  int32_t sourceId = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track* source = nullptr;
    {
      std::lock_guard lock(rig.song().structureMutex);
      source = rig.song().add_track(sourceId, 0, 1, false);
    }
    if (c.recordMonitor) {
      source->set_is_record_monitor(true);
    } else {
      source->set_type(c.type);
    }
    Dress(*source);
    source->set_name("Bass");
    test::AddAudioLayer(rig.song(), sourceId, 0, 1000, 2);
    test::AddAudioLayer(rig.song(), sourceId, 0, 500);
    test::AddMidiLayer(rig.song(), sourceId, 3, {MidiEvent{0x90, 60, 100, 10}, MidiEvent{0x80, 60, 0, 90}}, 100);
    source->scenes[1]->StopButtonEnabled.store(false);
    const size_t undoBefore = undo().size();
    const std::string before = rig.fingerprint();

    duplicate(sourceId);

    if (!c.copied) {
      EXPECT_EQ(rig.fingerprint(), before);
      EXPECT_EQ(undo().size(), undoBefore);
      sourceId += 10;
      continue;
    }
    const std::vector<Track*>& tracks = rig.song().tracks;
    const auto at = std::find(tracks.begin(), tracks.end(), source);
    ASSERT_NE(at, tracks.end());
    ASSERT_NE(at + 1, tracks.end()) << "the copy comes right after its source";
    Track* copy = *(at + 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->get_name(), "Bass Copy");
    EXPECT_EQ(settingsOf(copy->id), settingsOf(source->id));
    EXPECT_FALSE(copy->scenes[1]->StopButtonEnabled.load());
    EXPECT_TRUE(copy->scenes[0]->StopButtonEnabled.load());
    ASSERT_NE(copy->scenes[3]->layers.front(), nullptr);
    EXPECT_NE(copy->scenes[3]->layers.front()->midi, source->scenes[3]->layers.front()->midi)
        << "the copy owns its MIDI";
    ASSERT_EQ(undo().size(), undoBefore + 1);
    EXPECT_EQ(undo().back().kind, SessionHistoryKind::TrackRemove);
    EXPECT_EQ(undo().back().trackId, copy->id);
    sourceId += 10;
  }
}

// Ids are list positions after a copy as after any insert (the Return track takes its 1000s); a
// copy never lands behind the Returns.
TEST_F(TrackDuplicateTest, NameAndPositionFollowTheSourceAndIdsArePositions) {
  {
    std::lock_guard lock(rig.song().structureMutex);
    rig.song().add_track(2, 0, 0, false)->set_type(TrackType::kReturn);
  }
  track(0)->set_name("");
  track(1)->set_name("Keys");
  struct Case {
    const char* name;
    int32_t source;
    int32_t position;
    int32_t newId;
    const char* copyName;
    std::vector<int32_t> order;
  };
  const Case cases[] = {
      {"empty name, right after its source", 0, -1, 1, "Track Copy", {0, 1, 2, 1000}},
      {"named, at the front", 2, 0, 0, "Keys Copy", {0, 1, 2, 3, 1000}},
      {"a position past the end stands before the Returns", 0, 99, 4, "Keys Copy Copy", {0, 1, 2, 3, 4, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    duplicate(c.source, c.position);
    ASSERT_NE(track(c.newId), nullptr);
    EXPECT_EQ(track(c.newId)->get_name(), c.copyName);
    EXPECT_EQ(order(), c.order);
  }
}

TEST_F(TrackDuplicateTest, UnknownSourceChangesNothing) {
  const std::string before = rig.fingerprint();
  const uint64_t revision = rig.song().editRevision.load();
  duplicate(42);
  EXPECT_EQ(rig.fingerprint(), before);
  EXPECT_TRUE(undo().empty());
  EXPECT_EQ(rig.song().editRevision.load(), revision);
  EXPECT_TRUE(test::All<SessionStructureChanged>(drained()).empty());
}

std::vector<std::string> Names(Song& song) {
  std::vector<std::string> names;
  for (Track* t : song.tracks) names.push_back(t->get_name());
  return names;
}

TEST_F(TrackDuplicateTest, OneUndoRemovesTheCopyAndRedoBringsItBack) {
  track(0)->set_name("Drums");
  track(1)->set_name("Bass");
  test::AddAudioLayer(rig.song(), 0, 1, 800);
  MaterialEditMasterClipRepair(rig.core(), "test-setup");  // the master clip an import would have set
  const std::string before = rig.fingerprint();
  const uint64_t revision = rig.song().editRevision.load();
  duplicate(0);
  EXPECT_GT(rig.song().editRevision.load(), revision);
  const auto reasons = test::All<SessionStructureChanged>(drained());
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(std::string(reasons[0]->reason), "track-duplicate");
  const std::vector<std::string> names = {"Drums", "Drums Copy", "Bass"};
  ASSERT_EQ(Names(rig.song()), names);

  ASSERT_TRUE(rig.post(CoreCommand(cmd::SessionUndo{})));
  pass();
  EXPECT_EQ(rig.fingerprint(), before);
  ASSERT_TRUE(rig.post(CoreCommand(cmd::SessionRedo{})));
  pass();
  EXPECT_EQ(Names(rig.song()), names);
  EXPECT_FALSE(UsedLayersOf(*rig.song().tracks[1]->scenes[1]).empty()) << "the copy comes back with its layer";
}

// Which path a duplicate takes and what it logs.
TEST_F(TrackDuplicateTest, PathFollowsRecordingTriggersPluginsAndMappings) {
  struct Case {
    const char* name;
    void (*arrange)(Song&, Track&);
    const char* line;
  };
  const Case cases[] = {
      {"idle", [](Song&, Track&) {},
       "[DIAG] RoutingPath type=live reason=detached-duplicate trackId=0"},
      {"recording", [](Song&, Track& t) { t.isRecording.store(true); },
       "[DIAG] RoutingPath type=paused reason= recording trackId=0"},
      {"both triggers",
       [](Song&, Track& t) {
         t.isTriggeredForRecording = true;
         t.isTriggeredForPlaying = true;
       },
       "[DIAG] RoutingPath type=paused reason= triggered-record triggered-play trackId=0"},
      {"MIDI mappings",
       [](Song& s, Track&) {
         std::lock_guard lock(s.midiMappingMutex);
         s.midiMappings.push_back(new MidiMapping());
       },
       "[DIAG] RoutingPath type=paused reason=midi-mapping-index-rebind trackId=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track& source = *track(0);
    c.arrange(rig.song(), source);
    test::LogCapture log;
    duplicate(0);
    const std::string text = log.Finish();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    source.isRecording.store(false);
    source.isTriggeredForRecording = false;
    source.isTriggeredForPlaying = false;
    std::lock_guard lock(rig.song().midiMappingMutex);
    for (MidiMapping* m : rig.song().midiMappings) delete m;
    rig.song().midiMappings.clear();
  }
}

class TrackDuplicatePluginTest : public TrackDuplicateTest {
 protected:
  void SetUp() override {
    TrackDuplicateTest::SetUp();
    PluginLibraryService::instance().setPluginDirectories({fs::path(test::Vst3TestBundleDir()).parent_path().string()});
  }
  void TearDown() override {
    PluginLibraryService::instance().setPluginDirectories({});
    TrackDuplicateTest::TearDown();
  }
};

// Built-in effects and the VST3 test bundle, one of them bypassed, reach the copy's same slots
// with their state; the state files live in the private temporary folder and go once applied.
TEST_F(TrackDuplicatePluginTest, PausedCopyLoadsEveryPluginWithItsStateAndDeletesTheFiles) {
  test::TestBundle bundle;
  occupy(0, 1, "native:gain");
  occupy(0, 4, "native:eq");
  occupy(0, 6, test::Vst3TestBundleDir());
  plugin(0, 1)->setNativeParameter(0, 0.25);
  holder(0, 4)->setBypassed(true);
  const double eqDefault = plugin(0, 4)->getNativeParameter(0);
  plugin(0, 4)->setNativeParameter(0, eqDefault * 3.0);
  const double eqValue = plugin(0, 4)->getNativeParameter(0);
  ASSERT_NE(eqValue, eqDefault);
  const int stateSetsBefore = bundle.control().setStateCalls;

  test::LogCapture log;
  duplicate(0);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[CORETHREAD] TrackDuplicate: using paused path for trackId=0 reason= plugin-snapshot"),
            std::string::npos);
  const int32_t copyId = 1;
  ASSERT_NE(track(copyId), nullptr);
  ASSERT_EQ(core().pendingPluginLoads.size(), 3u);
  std::vector<std::string> files;
  for (const PendingPluginLoad& load : core().pendingPluginLoads) {
    EXPECT_EQ(load.trackId, copyId);
    EXPECT_TRUE(load.projectRestore);
    EXPECT_TRUE(load.deleteSnapshotAfter);
    EXPECT_EQ(load.bypassed, load.slot == 4);
    const fs::path file(load.snapshotPath);
    EXPECT_EQ(file.parent_path(), snapshotFolder());
    EXPECT_EQ(file.filename().string().rfind("trackdup_src0_dst1_slot" + std::to_string(load.slot) + "_", 0), 0u)
        << file;
    EXPECT_TRUE(fs::is_regular_file(file));
    files.push_back(load.snapshotPath);
  }

  settleLoads();
  EXPECT_TRUE(core().pendingPluginLoads.empty());
  ASSERT_TRUE(plugin(copyId, 1));
  ASSERT_TRUE(plugin(copyId, 4));
  ASSERT_TRUE(plugin(copyId, 6));
  EXPECT_NE(plugin(copyId, 1), plugin(0, 1)) << "a new instance, not the source's";
  EXPECT_EQ(plugin(copyId, 1)->getNativeParameter(0), 0.25);
  EXPECT_EQ(plugin(copyId, 4)->getNativeParameter(0), eqValue);
  EXPECT_TRUE(holder(copyId, 4)->isBypassed());
  EXPECT_FALSE(holder(copyId, 1)->isBypassed());
  EXPECT_GT(bundle.control().setStateCalls, stateSetsBefore) << "the bundle's saved state was applied";
  for (const std::string& f : files) EXPECT_FALSE(fs::exists(f)) << f;
}

// The state taken in memory while the stream was stopped is written and synced on the UI
// thread, never on the core thread where it would eat into the blocks rendered ahead; the
// copy's loads wait until their files are written and still come back with their state. A
// file given up before its write ran (the copy undone and the redo dropped) is not left behind.
TEST_F(TrackDuplicatePluginTest, StateFilesAreWrittenOffTheCoreThreadAndTheLoadsWaitForThem) {
  test::TestBundle bundle;
  occupy(0, 1, "native:gain");
  occupy(0, 6, test::Vst3TestBundleDir());
  plugin(0, 1)->setNativeParameter(0, 0.25);
  test::RecordingFileSystem files;
  std::mutex mutex;
  std::vector<std::string> offUiThread;
  files.onCall([&](const std::string& call) {
    if (call.find(kSnapshotFolder) == std::string::npos || IsUiThread()) return;
    std::lock_guard<std::mutex> lock(mutex);
    offUiThread.push_back(call);
  });
  const platform::ScopedFileSystemOverride seam(files);
  const int stateSetsBefore = bundle.control().setStateCalls;
  const int32_t copyId = 1;

  duplicate(0);
  ASSERT_EQ(core().pendingPluginLoads.size(), 2u);
  EXPECT_EQ(files.indexOf("write", kSnapshotFolder), -1) << "nothing written by the duplicate itself";
  for (int i = 0; i < 3; ++i) pass();
  for (const PendingPluginLoad& load : core().pendingPluginLoads) {
    EXPECT_FALSE(load.loadIssued) << "slot " << load.slot << " waits for its state file";
    EXPECT_EQ(fs::file_size(load.snapshotPath), 0u);
  }

  settleLoads();
  EXPECT_GE(files.indexOf("write", kSnapshotFolder), 0);
  EXPECT_GE(files.indexOf("fsync", kSnapshotFolder), 0);
  EXPECT_TRUE(offUiThread.empty()) << offUiThread.front();
  EXPECT_TRUE(core().pendingPluginLoads.empty());
  ASSERT_TRUE(plugin(copyId, 1));
  ASSERT_TRUE(plugin(copyId, 6));
  EXPECT_EQ(plugin(copyId, 1)->getNativeParameter(0), 0.25);
  EXPECT_GT(bundle.control().setStateCalls, stateSetsBefore) << "the bundle's state was applied";
  EXPECT_TRUE(fs::is_empty(snapshotFolder()));

  rig.loop().history().undoStack().clear();
  duplicate(0);
  ASSERT_EQ(core().pendingPluginLoads.size(), 2u);
  post(CoreCommand(cmd::SessionUndo{}));
  rig.loop().history().redoStack().clear();
  // The dropped record is freed off the core thread, by the reclaimer this test stands in for.
  ReclaimRetiredObjects();
  ui.pump();
  EXPECT_TRUE(fs::is_empty(snapshotFolder())) << "the given-up files went with their writes";
  EXPECT_TRUE(offUiThread.empty()) << offUiThread.front();
}

// A VST2 plug-in hands its bank over in memory like the others: no state file is written while
// the stream is stopped, and the copy's instance gets the source's chunk from the file written
// on the UI thread.
TEST_F(TrackDuplicatePluginTest, AVst2PluginsStateIsTakenInMemoryAndWrittenOffTheCoreThread) {
  if (!kVst2Enabled) GTEST_SKIP() << "a build without the VST2 host";
  void* fake = dlopen(test::Vst2FakePluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(fake, nullptr);
  auto* control = reinterpret_cast<TwFakeVst2Control* (*)()>(dlsym(fake, "TwFakeVst2ControlBlock"))();
  reinterpret_cast<void (*)()>(dlsym(fake, "TwFakeVst2Reset"))();
  control->chunkBytes.store(40);
  PluginLibraryService::instance().setPluginDirectories({fs::path(test::Vst2FakePluginPath()).parent_path().string()});
  occupy(0, 3, test::Vst2FakePluginPath());
  ASSERT_EQ(plugin(0, 3)->getPluginType(), PluginType::VST2);
  test::RecordingFileSystem files;
  std::mutex mutex;
  std::vector<std::string> offUiThread;
  files.onCall([&](const std::string& call) {
    if (call.find(kSnapshotFolder) == std::string::npos || IsUiThread()) return;
    std::lock_guard<std::mutex> lock(mutex);
    offUiThread.push_back(call);
  });
  const platform::ScopedFileSystemOverride seam(files);

  duplicate(0);
  ASSERT_EQ(core().pendingPluginLoads.size(), 1u);
  const std::string snapshot = core().pendingPluginLoads[0].snapshotPath;
  ASSERT_FALSE(snapshot.empty());
  EXPECT_EQ(fs::file_size(snapshot), 0u) << "reserved, not yet written";
  control->lastSetChunkBytes.store(-1);
  settleLoads();
  EXPECT_GE(files.indexOf("write", kSnapshotFolder), 0);
  EXPECT_TRUE(offUiThread.empty()) << offUiThread.front();
  ASSERT_TRUE(plugin(1, 3));
  EXPECT_NE(plugin(1, 3), plugin(0, 3));
  EXPECT_EQ(control->lastSetChunkBytes.load(), 40) << "the source's chunk reached the copy";
  EXPECT_FALSE(fs::exists(snapshot));
  dlclose(fake);
}

// The copy leaves the list before its plug-in loads ran, by undo or by a delete: the loads leave
// the queue with it but keep their state files, so that the step back brings the copy back with
// its plug-ins and their state; a step back that is dropped instead takes the files with it.
TEST_F(TrackDuplicatePluginTest, CopyRemovedBeforeItsLoadsRanComesBackWithThemOrLeavesNoFiles) {
  occupy(0, 1, "native:gain");
  plugin(0, 1)->setNativeParameter(0, 0.25);
  occupy(0, 4, "native:eq");
  holder(0, 4)->setBypassed(true);
  struct Case {
    const char* what;
    bool byDelete;
    bool dropStepBack;
  } cases[] = {
      {"undo, then redo", false, false},
      {"undo, then the redo step dropped", false, true},
      {"delete, then its undo", true, false},
      {"delete, then the undo step dropped", true, true},
  };
  const int32_t copyId = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    duplicate(0);
    std::vector<std::string> files;
    for (const PendingPluginLoad& load : core().pendingPluginLoads) files.push_back(load.snapshotPath);
    ASSERT_EQ(files.size(), 2u);
    if (c.byDelete) {
      cmd::TrackDelete del;
      del.trackId = copyId;
      ASSERT_TRUE(rig.post(CoreCommand(std::move(del))));
    } else {
      ASSERT_TRUE(rig.post(CoreCommand(cmd::SessionUndo{})));
    }
    pass();
    ui.pump();
    EXPECT_TRUE(core().pendingPluginLoads.empty());
    for (const std::string& f : files) EXPECT_TRUE(fs::exists(f)) << "kept for the step back: " << f;
    if (c.dropStepBack) {
      (c.byDelete ? rig.loop().history().undoStack() : rig.loop().history().redoStack()).clear();
      ReclaimRetiredObjects();
      for (const std::string& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    } else {
      ASSERT_TRUE(rig.post(c.byDelete ? CoreCommand(cmd::SessionUndo{}) : CoreCommand(cmd::SessionRedo{})));
      pass();
      settleLoads();
      ASSERT_TRUE(plugin(copyId, 1));
      ASSERT_TRUE(plugin(copyId, 4));
      EXPECT_EQ(plugin(copyId, 1)->getNativeParameter(0), 0.25);
      EXPECT_TRUE(holder(copyId, 4)->isBypassed());
      for (const std::string& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    }
    rig.loop().history().undoStack().clear();
    rig.loop().history().redoStack().clear();
  }
}

// A load into one of the copy's slots before the copy's own load of it ran overtakes that load,
// whose state file then goes at once; the copy's other load still runs and deletes its own.
TEST_F(TrackDuplicatePluginTest, ALoadOvertakingTheCopysLoadLeavesNoStateFile) {
  occupy(0, 1, "native:gain");
  occupy(0, 4, "native:eq");
  duplicate(0);
  const int32_t copyId = 1;
  std::string overtaken;
  std::string kept;
  for (const PendingPluginLoad& load : core().pendingPluginLoads) {
    (load.slot == 1 ? overtaken : kept) = load.snapshotPath;
  }
  ASSERT_FALSE(overtaken.empty());
  ASSERT_FALSE(kept.empty());
  ui.pump();
  ASSERT_TRUE(fs::exists(overtaken));

  load(copyId, 1, "native:delay");
  pass();
  EXPECT_FALSE(fs::exists(overtaken));
  settleLoads();
  ASSERT_TRUE(plugin(copyId, 1));
  EXPECT_EQ(plugin(copyId, 1)->getPath(), "native:delay");
  ASSERT_TRUE(plugin(copyId, 4));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::is_empty(snapshotFolder()));
}

// A link planted where the snapshot folder should be is not followed: nothing is written
// through it, and the copy's plug-in is loaded without a state file.
TEST_F(TrackDuplicatePluginTest, PlantedLinkInPlaceOfTheSnapshotFolderIsNotFollowed) {
  occupy(0, 2, "native:gain");
  test::ScopedTempDir elsewhere;
  fs::create_symlink(elsewhere.path(), snapshotFolder());
  duplicate(0);
  ASSERT_EQ(core().pendingPluginLoads.size(), 1u);
  EXPECT_TRUE(core().pendingPluginLoads[0].snapshotPath.empty());
  EXPECT_FALSE(core().pendingPluginLoads[0].deleteSnapshotAfter);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  settleLoads();
  EXPECT_TRUE(plugin(1, 2)) << "loaded without its state";
}

// A plug-in whose state cannot be saved is still copied, without a state file and without a
// file left behind; one without a path is left out.
class UnsavedPlugin : public test::StubPlugin {
 public:
  enum class Save { kRefused, kThrows, kThrowsUnknown };
  UnsavedPlugin(Save save, std::string path) : StubPlugin(nullptr, 48000, 64, "Unsaved", std::move(path)), save_(save) {
    setLoaded(true);
  }
  bool CaptureProjectSnapshotBytes(std::string&) override {
    if (save_ == Save::kThrows) throw std::runtime_error("disk gone");
    if (save_ == Save::kThrowsUnknown) throw 7;
    return false;
  }

 private:
  Save save_;
};

TEST_F(TrackDuplicateTest, PluginStateThatCannotBeSavedLeavesNoFileBehind) {
  using Save = UnsavedPlugin::Save;
  struct Case {
    int32_t slot;
    Save save;
    const char* path;
    const char* line;  // logged
    bool queued;
  };
  const Case cases[] = {
      {0, Save::kRefused, "/plugins/refused.vst3",
       "[CORETHREAD] TrackDuplicate: plugin state not taken; the copy loads without it. srcTrackId=0 slot=0", true},
      {1, Save::kThrows, "/plugins/throws.vst3",
       "[CORETHREAD] TrackDuplicate: exception saving plugin snapshot. srcTrackId=0 slot=1 what=disk gone", true},
      {2, Save::kThrowsUnknown, "/plugins/odd.vst3",
       "[CORETHREAD] TrackDuplicate: unknown exception saving plugin snapshot. srcTrackId=0 slot=2", true},
      {3, Save::kRefused, "", "[CORETHREAD] TrackDuplicate: plugin path empty. srcTrackId=0 slot=3", false},
  };
  for (const Case& c : cases) {
    PluginFactory* h = track(0)->plugin_slot_holder(c.slot);
    h->setOwner(nullptr, 0);
    h->adoptPlugin(std::make_shared<UnsavedPlugin>(c.save, c.path));
  }
  test::LogCapture log;
  duplicate(0);
  const std::string text = log.Finish();
  std::vector<int32_t> queued;
  for (const PendingPluginLoad& load : core().pendingPluginLoads) {
    queued.push_back(load.slot);
    EXPECT_TRUE(load.snapshotPath.empty()) << load.slot;
    EXPECT_FALSE(load.deleteSnapshotAfter) << load.slot;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(std::find(queued.begin(), queued.end(), c.slot) != queued.end(), c.queued);
    EXPECT_NE(text.find(c.line), std::string::npos);
  }
  EXPECT_TRUE(!fs::exists(snapshotFolder()) || fs::is_empty(snapshotFolder()));
}

TEST_F(TrackDuplicateTest, SnapshotFilesAreFreshPrivateFilesOfTheirOwn) {
  const std::string first = MakeDuplicateSnapshotPath(3, 7, 5);
  const std::string second = MakeDuplicateSnapshotPath(3, 7, 5);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).parent_path(), snapshotFolder());
  struct stat st {};
  ASSERT_EQ(::lstat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(snapshotFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// With tiny buffers the copy's loads wait 150 ms.
TEST_F(TrackDuplicatePluginTest, TinyBuffersHoldTheCopysLoadsBack) {
  occupy(0, 0, "native:gain");
  rig.setEngineRunning(true, 48000.0, 16);
  const int64_t now = core().clock().nowNs();
  duplicate(0);
  EXPECT_GE(core().pluginLoadNotBefore, now + 150'000'000);
  rig.setEngineRunning(false);
}

}  // namespace
}  // namespace tw
