// Track duplicate through the real command bus and core loop: the copy carries its source's
// settings, routing and cells and is recorded as one undoable step; a copy the core builds itself
// gets the source's plug-ins through the load queue without their state. The copy's plug-ins as
// the page's request makes them, with their state passed through private temporary files, are
// tested here in parts and end to end with the request (tests/ui/requests).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "core/history/session_history_action.h"
#include "core/commands/track_duplicate.h"
#include "core/commands/track_duplicate_plugins.h"
#include "core/commands/ui_snapshot_builders.h"
#include "core/plugin_work/plugin_slot_rules.h"
#include "core/commands/warp_state_commands.h"
#include "midimap_model/midi_mapping.h"
#include "platform/user_folders.h"
#include "runtime/ui_dispatch.h"
#include "plugins/plugin_factory.h"
#include "session/layers/layer.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "core/plugin_command_fixture.h"
#include "support/layer_material.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/stub_plugin.h"
#include "support/track_copy_checks.h"

namespace tw {
namespace {

using test::Dress;
using test::UsedLayersOf;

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

  // The fingerprint lines of one track with what a copy must differ in taken out.
  std::string settingsOf(int32_t id) { return test::TrackSettingsOf(rig.fingerprint(), id); }

  test::ScopedTempDir runtimeDir_;
  test::ScopedEnv runtime_;
};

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

// A copy the core builds itself (no request made it ahead) gets its source's plug-ins in the
// same slots through the load queue, with their bypass flags but without their state: the core
// takes no plug-in state and writes no state file.
TEST_F(TrackDuplicateTest, ACopyTheCoreBuildsLoadsItsSourcesPluginsWithoutTheirState) {
  occupy(0, 1, "native:gain");
  occupy(0, 4, "native:eq");
  const double gainDefault = plugin(0, 1)->getNativeParameter(0);
  plugin(0, 1)->setNativeParameter(0, 0.25);
  holder(0, 4)->setBypassed(true);

  test::LogCapture log;
  duplicate(0);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[CORETHREAD] TrackDuplicate: using paused path for trackId=0 reason= plugin-snapshot"),
            std::string::npos);
  EXPECT_NE(text.find("[CORETHREAD] TrackDuplicate: plugin state not taken; the copy loads without it. srcTrackId=0 "
                      "slot=1"),
            std::string::npos);
  const int32_t copyId = 1;
  ASSERT_EQ(core().pendingPluginLoads.size(), 2u);
  for (const PendingPluginLoad& load : core().pendingPluginLoads) {
    EXPECT_EQ(load.trackId, copyId);
    EXPECT_TRUE(load.projectRestore);
    EXPECT_TRUE(load.snapshotPath.empty());
    EXPECT_FALSE(load.deleteSnapshotAfter);
    EXPECT_EQ(load.bypassed, load.slot == 4);
  }
  settleLoads();
  EXPECT_TRUE(core().pendingPluginLoads.empty());
  ASSERT_TRUE(plugin(copyId, 1));
  ASSERT_TRUE(plugin(copyId, 4));
  EXPECT_NE(plugin(copyId, 1), plugin(0, 1)) << "a new instance, not the source's";
  EXPECT_EQ(plugin(copyId, 1)->getNativeParameter(0), gainDefault);
  EXPECT_TRUE(holder(copyId, 4)->isBypassed());
  EXPECT_TRUE(!fs::exists(snapshotFolder()) || fs::is_empty(snapshotFolder()));
}

// The copy's plug-ins as the page's request makes them, into a copy no song holds yet.
class DuplicatePluginsTest : public TrackDuplicateTest {
 protected:
  // Makes the plug-ins of track 0 in `copy` on the UI thread, as the request does.
  void makePlugins(Track& copy, int32_t copyId) {
    DuplicatePluginSources sources;
    {
      std::lock_guard lock(rig.song().structureMutex);
      sources = TakeDuplicatePluginSources(*track(0));
    }
    PostToUi([&] { MakeDuplicatePlugins(sources, copy, copyId); });
    ui.pump();
  }
  Track copy_{-1, 4, 0};
};

// A plug-in whose state cannot be taken is still copied, without a state file and without a
// file left behind; one without a path is left out; one that cannot be created in the copy
// leaves a placeholder naming it.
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

TEST_F(DuplicatePluginsTest, PluginStateThatCannotBeTakenLeavesNoFileBehind) {
  using Save = UnsavedPlugin::Save;
  struct Case {
    int32_t slot;
    Save save;
    const char* path;
    const char* line;  // logged
    const char* placeholder;  // the copy's slot names the plug-in it could not create; null: none
  };
  const Case cases[] = {
      {0, Save::kRefused, "/plugins/refused.vst3",
       "[CORETHREAD] TrackDuplicate: plugin state not taken; the copy loads without it. srcTrackId=0 slot=0", "refused"},
      {1, Save::kThrows, "/plugins/throws.vst3",
       "[CORETHREAD] TrackDuplicate: exception saving plugin snapshot. srcTrackId=0 slot=1 what=disk gone", "throws"},
      {2, Save::kThrowsUnknown, "/plugins/odd.vst3",
       "[CORETHREAD] TrackDuplicate: unknown exception saving plugin snapshot. srcTrackId=0 slot=2", "odd"},
      {3, Save::kRefused, "", "[CORETHREAD] TrackDuplicate: plugin path empty. srcTrackId=0 slot=3", nullptr},
  };
  for (const Case& c : cases) {
    PluginFactory* h = track(0)->plugin_slot_holder(c.slot);
    h->setOwner(nullptr, 0);
    h->adoptPlugin(std::make_shared<UnsavedPlugin>(c.save, c.path));
  }
  test::LogCapture log;
  makePlugins(copy_, 1);
  const std::string text = log.Finish();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_NE(text.find(c.line), std::string::npos);
    std::string name;
    EXPECT_EQ(copy_.get_missing_plugin(c.slot, &name), c.placeholder != nullptr);
    if (c.placeholder) {
      EXPECT_EQ(name, c.placeholder);
    }
  }
  EXPECT_NE(text.find("[DIAG] ProjectPluginPlaceholder scope=track trackId=1 slot=0 reason=load_failed name=refused "
                      "path=/plugins/refused.vst3"),
            std::string::npos);
  EXPECT_TRUE(!fs::exists(snapshotFolder()) || fs::is_empty(snapshotFolder()));
}

// A link planted where the snapshot folder should be is not followed: nothing is written
// through it, and the copy's plug-in comes up without the source's state.
TEST_F(DuplicatePluginsTest, PlantedLinkInPlaceOfTheSnapshotFolderIsNotFollowed) {
  occupy(0, 2, "native:gain");
  const double gainDefault = plugin(0, 2)->getNativeParameter(0);
  plugin(0, 2)->setNativeParameter(0, 0.25);
  test::ScopedTempDir elsewhere;
  fs::create_symlink(elsewhere.path(), snapshotFolder());
  makePlugins(copy_, 1);
  PluginFactory* made = copy_.pluginSlots[2];
  ASSERT_TRUE(made && made->hasPlugin()) << "copied without its state";
  EXPECT_EQ(made->getPlugin()->getNativeParameter(0), gainDefault);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// The slot rules hold for the copy as for any load: an effect before the instrument of a MIDI
// track is refused there, the page is told, and the slot keeps a placeholder naming it.
TEST_F(DuplicatePluginsTest, APluginTheSlotRulesRefuseLeavesAPlaceholderAndTellsThePage) {
  track(0)->set_type(TrackType::kMidi);
  occupy(0, 0, "native:gain");
  drained();
  test::LogCapture log;
  makePlugins(copy_, 1);
  const std::string text = log.Finish();
  ASSERT_TRUE(copy_.pluginSlots[0]);
  EXPECT_FALSE(copy_.pluginSlots[0]->hasPlugin());
  std::string name;
  EXPECT_TRUE(copy_.get_missing_plugin(0, &name));
  EXPECT_EQ(name, PluginDisplayNameFromPath("native:gain"));
  EXPECT_NE(text.find("[DIAG] ProjectPluginPlaceholder scope=track trackId=1 slot=0 reason=chain_rejected"),
            std::string::npos);
  const auto infos = test::All<InfoMessage>(drained());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]->trackId, 1);
  EXPECT_EQ(infos[0]->code, 1001);
  EXPECT_EQ(infos[0]->text, checkPluginSlotCompatibility("audio FX on MIDI track without preceding VSTi"));
  track(0)->set_type(TrackType::kAudio);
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
TEST_F(TrackDuplicateTest, TinyBuffersHoldTheCopysLoadsBack) {
  occupy(0, 0, "native:gain");
  rig.setEngineRunning(true, 48000.0, 16);
  const int64_t now = core().clock().nowNs();
  duplicate(0);
  EXPECT_GE(core().pluginLoadNotBefore, now + 150'000'000);
  rig.setEngineRunning(false);
}

}  // namespace
}  // namespace tw
