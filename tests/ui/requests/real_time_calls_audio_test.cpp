// What the real-time threads call while the real stream plays (the rig of real_time_calls_rig.h):
// steady play and idle make no allocation, free, wait on a lock another thread holds, lock of a
// plain mutex or file call on the core thread or the audio callback's, with diagnostic logging
// off and on, while the UI thread rescans the MIDI devices slowly and while it stops and
// restarts the stream (as a recovery checkpoint does); and each session edit and MIDI-map request
// of the page, at the rig's size and at 64 tracks by 64 scenes, allocates nothing on the core
// thread beyond its fixed allowance, however long the history and whatever the size, and neither
// frees, locks a plain mutex nor calls the file system there. Every phase prints its table of
// calls by caller, so a regression names where it comes from.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/history/session_history.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/midi_device_lookup.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "records/session_modes.h"
#include "session/layers/take_space.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/log_capture.h"
#include "support/real_time_file_calls.h"
#include "support/fake_port_midi.h"
#include "support/real_time_lock_waits.h"
#include "support/real_time_map_calls.h"
#include "support/scoped_env.h"
#include "support/vst3_test_bundle.h"
#include "ui/requests/real_time_calls_rig.h"

namespace tw {
namespace {

class RealTimeCallsTest : public test::RealTimeCallsRig {
 protected:
  // Runs the UI thread's part, at most 3 s, until the page is sent a history state whose undo
  // steps (from the top down) `hold`; false when it never was.
  bool UntilUndoEntries(const std::function<bool(const nlohmann::json&)>& hold) {
    for (int i = 0; i < 190; ++i) {
      ui_.pump();
      PumpMainShellSpaEvents(view_.get());
      bool seen = false;
      for (const std::string& text : view_->posted) {
        const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
        if (message.is_object() && message.value("type", "") == "sessionHistoryState") {
          seen = hold(message["undoEntries"]);
        }
      }
      view_->Clear();
      if (seen) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    return false;
  }
  bool UntilUndoSteps(size_t steps) {
    return UntilUndoEntries([&](const nlohmann::json& entries) { return entries.size() == steps; });
  }
  // Until the top `count` undo steps are single records named `text`.
  bool UntilUndoTop(const std::string& text, size_t count) {
    return UntilUndoEntries([&](const nlohmann::json& entries) {
      if (entries.size() < count) return false;
      for (size_t i = 0; i < count; ++i) {
        if (entries[i].value("text", "") != text || entries[i].value("steps", 0) != 1) return false;
      }
      return true;
    });
  }
};

TEST_F(RealTimeCallsTest, SteadyPlayAndIdleNeitherAllocateNorWaitOnTheRealTimeThreads) {
  // A device rescan that takes its time, holding the lock of PortMidi's device list.
  const auto slowMidiRescan = [] {
    WithPortMidiDevices([](IPortMidiDevices&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  };
  // The stream stopped and started again from the UI thread, as a recovery checkpoint does.
  const auto streamRestart = [&] {
    server_->pause_engine(false);
    Idle(100);
    server_->resume_engine();
    Idle(300);
  };
  struct Phase {
    const char* name;
    bool playing;
    bool logging;  // diagnostic logging at its most detailed level
    int ms;
    std::function<void()> meanwhile;
  };
  const Phase phases[] = {
      {"steady play, logging off", true, false, 15000, {}},
      {"steady play, diagnostic logging on", true, true, 15000, {}},
      {"steady play, slow MIDI device rescans", true, false, 5000, slowMidiRescan},
      {"idle, logging off", false, false, 15000, {}},
      {"idle, diagnostic logging on", false, true, 15000, {}},
      {"idle, stream stopped and restarted", false, false, 5000, streamRestart},
  };
  for (const Phase& phase : phases) {
    if (!phase.playing && Playing()) {
      Send({{"type", "transportStop"}});
      ASSERT_TRUE(IdleUntil([&] { return !Playing(); })) << "the transport did not stop";
    }
    ASSERT_TRUE(IdleUntil([&] { return Playing() == phase.playing && NothingQueued(); }))
        << phase.name << ": the loops are not " << (phase.playing ? "playing" : "stopped")
        << " with nothing queued for a bar";
    std::optional<test::LogCapture> log;
    if (phase.logging) log.emplace();
    Idle(1000);
    ExpectNone(phase.name, CountDuring(phase.name, phase.ms, phase.meanwhile));
  }
}

// A take long enough that the render's supply of empty chunks runs low and is refilled.
TEST_F(RealTimeCallsTest, ATakeRecordingWhileTheLoopsPlayNeitherAllocatesNorWaitsOnTheRealTimeThreads) {
  const auto recording = [&] {
    int layers = 0;
    UsedLayers(kTakeTrack, 0, &layers);
    return layers;
  };
  Idle(500);
  Send({{"type", "recordCell"}, {"trackId", kTakeTrack}, {"sceneId", "sc1"}});
  ASSERT_TRUE(IdleUntil([&] { return recording() == 1; })) << "the take did not start";
  Idle(500);
  ExpectNone("a take recording", CountDuring("a take recording", 20000));
  EXPECT_EQ(recording(), 1) << "the take ended on its own";
  Send({{"type", "stopTrack"}, {"trackId", kTakeTrack}});
  EXPECT_TRUE(IdleUntil([&] { return recording() == 0; })) << "the take did not end";
}

// The edits at the rig's size and in a session of 64 tracks and 64 scenes: what an edit costs
// the core must not grow with the session. A track is named by its object, as a copy inserted
// before it renumbers it.
class RealTimeCallsEditTest : public RealTimeCallsTest, public ::testing::WithParamInterface<test::SessionSize> {
 protected:
  // The state the VST3 plug-in copied to a slot gives: its gain and tag, and a few megabytes.
  static constexpr int32_t kLargeStateExtra = 4 << 20;
  static constexpr int32_t kLargeStateBytes = 12 + kLargeStateExtra;

  test::SessionSize Size() const override { return GetParam(); }

  // Armed tracks of their own for the takes the edits start, after the rig's: three in one-bar
  // mode, whose takes start together on a bar, then a MIDI track and an audio track in mode 0.
  int OneBarTakeTrack(int i) const { return Size().tracks + i; }
  int MidiTakeTrack() const { return Size().tracks + 3; }
  int LoggedTakeTrack() const { return Size().tracks + 4; }

  void BuildSession() override {
    RealTimeCallsTest::BuildSession();
    const auto arm = [](Track* track) {
      if (track) track->set_armed(true);
      return track;
    };
    for (int i = 0; i < 3; ++i) arm(AddTrack(OneBarTakeTrack(i)));
    if (Track* midi = arm(AddTrack(MidiTakeTrack(), QuantizeMode::kImmediate))) midi->set_type(TrackType::kMidi);
    arm(AddTrack(LoggedTakeTrack(), QuantizeMode::kImmediate));
  }

  // The playing track's second slot holds a copy of the VST3 test plug-in from the plug-in
  // folder, whose state is a few megabytes.
  void SetUp() override {
    RealTimeCallsTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    PluginLibraryService::instance().setPluginDirectories({plugins_.string()});
    large_.emplace(test::TestBundle::CopyTo(plugins_, "LargeState"));
    large_->control().stateExtraBytes = kLargeStateExtra;
    LoadEffect(kPlayingTrack, large_->path(), 1);
  }
  void TearDown() override {
    RealTimeCallsTest::TearDown();
    PluginLibraryService::instance().setPluginDirectories({});
  }

  Track* TrackOf(int trackId) {
    std::lock_guard lock(song_->structureMutex);
    return song_->get_track_by_id(trackId);
  }
  int IdOf(const Track* track) {
    std::lock_guard lock(song_->structureMutex);
    return track->id;
  }
  int IndexOf(const Track* track) {
    std::lock_guard lock(song_->structureMutex);
    const auto at = std::find(song_->tracks.begin(), song_->tracks.end(), track);
    return at == song_->tracks.end() ? -1 : static_cast<int>(at - song_->tracks.begin());
  }
  bool SlotLoaded(int trackId) {
    std::lock_guard lock(song_->structureMutex);
    Track* track = song_->get_track_by_id(trackId);
    PluginFactory* slot = track ? track->plugin_slot_holder(0) : nullptr;
    return slot && slot->hasPlugin();
  }
  // The plug-in in the track's slot, read as the page's refresh reads it (the holder is not made).
  std::shared_ptr<IPlugin> SlotPlugin(Track* track, int slot) {
    std::lock_guard lock(song_->structureMutex);
    std::lock_guard slots(track->trackMutex);
    PluginFactory* holder = track->pluginSlots[static_cast<size_t>(slot)];
    return holder ? holder->getPlugin() : nullptr;
  }

  test::ScopedTempDir pluginsDir_;
  std::filesystem::path plugins_ = pluginsDir_.path() / "plugins";
  std::optional<test::TestBundle> large_;
};

TEST_P(RealTimeCallsEditTest, EachSessionEditMakesOnlyItsFixedAllocationsOnTheCoreThreadAtAnySize) {
  const int scenes = SceneCount();
  const size_t tracks = TrackCount();
  Track* const playing = TrackOf(kPlayingTrack);
  Track* const take = TrackOf(kTakeTrack);
  Track* const spare = TrackOf(kSpareTrack);
  Track* const oneBar[] = {TrackOf(OneBarTakeTrack(0)), TrackOf(OneBarTakeTrack(1)), TrackOf(OneBarTakeTrack(2))};
  Track* const midiTake = TrackOf(MidiTakeTrack());
  Track* const loggedTake = TrackOf(LoggedTakeTrack());
  ASSERT_TRUE(playing && take && spare && oneBar[0] && oneBar[1] && oneBar[2] && midiTake && loggedTake);
  const std::shared_ptr<IPlugin> filter = SlotPlugin(spare, 0);
  const std::shared_ptr<IPlugin> vst3 = SlotPlugin(playing, 1);
  ASSERT_TRUE(filter && vst3);
  const auto recordingOn = [&](const Track* track) {
    int layers = 0;
    UsedLayers(IdOf(track), 0, &layers);
    return layers;
  };
  const auto recording = [&] { return recordingOn(take); };
  const auto recordCell = [&](const Track* track) {
    Send({{"type", "recordCell"}, {"trackId", IdOf(track)}, {"sceneId", "sc1"}});
  };
  // A copy of `source` (not the source itself) in the track's slot, with the source back in its own.
  const auto copied = [&](const std::shared_ptr<IPlugin>& source, Track* from, int fromSlot, Track* to, int toSlot) {
    const std::shared_ptr<IPlugin> copy = SlotPlugin(to, toSlot);
    return copy && copy != source && copy->getPath() == source->getPath() && SlotPlugin(from, fromSlot) == source;
  };
  const auto copyToSlot = [&](const Track* from, int fromSlot, const Track* to, int toSlot) {
    Send({{"type", "trackMovePlugin"}, {"fromTrackId", IdOf(from)}, {"fromSlot", fromSlot}, {"toTrackId", IdOf(to)},
          {"toSlot", toSlot}, {"copy", true}});
  };
  // Moves a slot's plug-in (or swaps it with the occupant) as the page's drag does.
  const auto moveToSlot = [&](const Track* from, int fromSlot, const Track* to, int toSlot) {
    Send({{"type", "trackMovePlugin"}, {"fromTrackId", IdOf(from)}, {"fromSlot", fromSlot}, {"toTrackId", IdOf(to)},
          {"toSlot", toSlot}, {"copy", false}});
  };
  const auto loadInto = [&](const Track* track, int slot, const std::string& path) {
    Send({{"type", "trackLoadPlugin"}, {"trackId", IdOf(track)}, {"slot", slot}, {"path", path},
          {"openWindowWhenReady", false}});
  };
  const auto holds = [&](Track* track, int slot, const std::string& path) {
    const std::shared_ptr<IPlugin> plugin = SlotPlugin(track, slot);
    return plugin && plugin->getPath() == path;
  };
  // The copies the copy rows make, named as the move rows find them.
  std::shared_ptr<IPlugin> filterCopy;
  std::shared_ptr<IPlugin> vst3Copy;
  std::optional<test::LogCapture> log;
  // One row per page request that edits the session, each run on its own while the loops play.
  // What the core still allocates meanwhile are the records it posts to the UI thread, a count
  // that must be the same at every size (a track's state and a cell's layer list go as notices
  // the UI thread builds, and every one the page's full refresh after a structure edit asks for
  // is built there). A record goes in a box of its own; the history state, posted once after the
  // pass, is filled in one made ready off the core, and the structure change, which names its
  // reason by a literal, rides in the event itself: neither allocates.
  const std::vector<Edit> edits = {
      // Nothing: the structure change is a plain record.
      {"addScene", [&] { Send({{"type", "addScene"}}); }, [&] { return SceneCount() == scenes + 1; }, 0},
      {"deleteScene", [&] { Send({{"type", "deleteScene"}, {"sceneIndex", scenes}}); },
       [&] { return SceneCount() == scenes; }, 0},
      {"addTrack", [&] { Send({{"type", "addTrack"}}); }, [&] { return TrackCount() == tracks + 1; }, 0},
      {"deleteTrack", [&] { Send({{"type", "deleteTrack"}, {"trackId", LastTrackId()}}); },
       [&] { return TrackCount() == tracks; }, 0},
      // Nothing. A clear of a cell already empty neither.
      {"cellClear", [&] { Send({{"type", "cellClear"}, {"trackId", IdOf(spare)}, {"sceneId", "sc2"}}); },
       [&] { return UsedLayers(IdOf(spare), 1) == 0; }, 0},
      {"cellClear (empty cell)", [&] { Send({{"type", "cellClear"}, {"trackId", IdOf(spare)}, {"sceneId", "sc2"}}); },
       [] { return true; }, 0},
      // Nothing. The track copied holds no plug-in.
      {"duplicateTrack", [&] { Send({{"type", "duplicateTrack"}, {"trackId", IdOf(take)}}); },
       [&] { return TrackCount() == tracks + 1; }, 0},
      {"sessionUndo (duplicateTrack)", [&] { Send({{"type", "sessionUndo"}}); },
       [&] { return TrackCount() == tracks; }, 0},
      {"sessionRedo (duplicateTrack)", [&] { Send({{"type", "sessionRedo"}}); },
       [&] { return TrackCount() == tracks + 1; }, 0},
      // The copy's plug-in slots, whose built-in filter was made on the UI thread.
      {"duplicateTrack (built-in effect)", [&] { Send({{"type", "duplicateTrack"}, {"trackId", IdOf(spare)}}); },
       [&] { return TrackCount() == tracks + 2 && SlotLoaded(IdOf(spare) + 1); }, 1},
      // Nothing. The scene copied holds both loops' clips.
      {"copyScene", [&] { Send({{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", scenes}}); },
       [&] { return SceneCount() == scenes + 1 && UsedLayers(IdOf(spare), scenes) == 1; }, 0},
      // Nothing.
      {"setTrackVolume", [&] { Send({{"type", "setTrackVolume"}, {"trackId", IdOf(playing)}, {"value", 0.8}}); },
       [&] { return playing->volume.load() == 0.8f; }, 0},
      // Nothing.
      {"setSceneChainIds", [&] { Send({{"type", "setSceneChainIds"}, {"sceneChainIds", {"sc2", "sc1", "sc2"}}}); },
       [&] { return song_->get_scene_chain_ids() == std::vector<std::string>{"sc2", "sc1", "sc2"}; }, 0},
      // The copy's slots. The copy, its state and its slot's holder are made on the UI thread.
      {"trackMovePlugin (copy of a built-in effect)", [&] { copyToSlot(spare, 0, oneBar[0], 0); },
       [&] { return copied(filter, spare, 0, oneBar[0], 0); }, 1},
      {"trackMovePlugin (copy of a VST3 plug-in with a large state)", [&] { copyToSlot(playing, 1, oneBar[0], 1); },
       [&] { return copied(vst3, playing, 1, oneBar[0], 1); }, 1},
      // Plug-ins moved, swapped, ejected and loaded, and the undo of a swap and of an eject: the
      // state of each chain changed. The holder of a slot that never held a plug-in and the
      // plug-in loaded are made on the UI thread, and what a load replaces is let go off the core.
      {"trackMovePlugin (a move to a slot that never held one)",
       [&] {
         filterCopy = SlotPlugin(oneBar[0], 0);
         vst3Copy = SlotPlugin(oneBar[0], 1);
         moveToSlot(oneBar[0], 0, oneBar[1], 2);
       },
       [&] { return filterCopy && SlotPlugin(oneBar[1], 2) == filterCopy && !SlotPlugin(oneBar[0], 0); }, 2},
      {"trackMovePlugin (a swap)", [&] { moveToSlot(oneBar[0], 1, oneBar[1], 2); },
       [&] { return SlotPlugin(oneBar[0], 1) == filterCopy && SlotPlugin(oneBar[1], 2) == vst3Copy; }, 2},
      {"sessionUndo (trackMovePlugin, a swap)", [&] { Send({{"type", "sessionUndo"}}); },
       [&] { return SlotPlugin(oneBar[0], 1) == vst3Copy && SlotPlugin(oneBar[1], 2) == filterCopy; }, 2},
      {"trackEjectPlugin", [&] { Send({{"type", "trackEjectPlugin"}, {"trackId", IdOf(oneBar[1])}, {"slot", 2}}); },
       [&] { return !SlotPlugin(oneBar[1], 2); }, 1},
      {"sessionUndo (trackEjectPlugin)", [&] { Send({{"type", "sessionUndo"}}); },
       [&] { return SlotPlugin(oneBar[1], 2) == filterCopy; }, 1},
      {"trackLoadPlugin (a built-in effect into a slot that never held one)",
       [&] { loadInto(oneBar[2], 0, "native:gain"); }, [&] { return holds(oneBar[2], 0, "native:gain"); }, 1},
      {"trackLoadPlugin (a built-in effect over another)", [&] { loadInto(oneBar[2], 0, "native:eq"); },
       [&] { return holds(oneBar[2], 0, "native:eq"); }, 1},
      {"trackLoadPlugin (the VST3 test plug-in)", [&] { loadInto(oneBar[2], 1, large_->path()); },
       [&] { return holds(oneBar[2], 1, large_->path()); }, 1},
      // A clip loaded from the pool, and a layer pasted, into slots that never held a layer: the
      // layers come ready (before the takes below, whose one-bar takes end on their own).
      {"clipsPool:addToCell (into a slot that never held a layer)",
       [&] {
         Send({{"type", "clipsPool:addToCell"}, {"clipId", playingClipId_}, {"targetTrackId", std::to_string(IdOf(spare))},
               {"targetSceneId", "sc4"}, {"sessionGeneration", song_->projectSessionGeneration.load()}});
       },
       [&] { return UsedLayers(IdOf(spare), 3) == 1; }, 0},
      {"layer:duplicate (into a slot that never held a layer)",
       [&] { Send({{"type", "layer:duplicate"}, {"trackId", IdOf(spare)}, {"sceneId", "sc4"}, {"layerId", "l0"}}); },
       [&] { return UsedLayers(IdOf(spare), 3) == 2; }, 0},
      // Nothing: the take's layer and its clip come ready.
      {"recordCell (a take's start)", [&] { recordCell(take); }, [&] { return recording() == 1; }, 0},
      // Nothing: a MIDI take's layer, its note tables, its clip and the queues of its chunks come
      // ready.
      {"recordCell (a MIDI take's start)", [&] { recordCell(midiTake); }, [&] { return recordingOn(midiTake) == 1; },
       0},
      // Nothing: the take's chunks and queues go back in the kit it came with, to be freed off
      // the core.
      {"stopTrack (a MIDI take's stop)", [&] { Send({{"type", "stopTrack"}, {"trackId", IdOf(midiTake)}}); },
       [&] { return recordingOn(midiTake) == 0; }, 0},
      // Nothing: a ready take space is there for each of the armed tracks.
      {"recordCell (three takes on one bar)",
       [&] {
         for (const Track* t : oneBar) recordCell(t);
       },
       [&] { return recordingOn(oneBar[0]) + recordingOn(oneBar[1]) + recordingOn(oneBar[2]) == 3; }, 0},
      // Nothing: the log lines of a take's start read what they show in place.
      {"recordCell (a take's start at log level 3)",
       [&] {
         log.emplace();
         recordCell(loggedTake);
       },
       [&] { return recordingOn(loggedTake) == 1; }, 0},
  };
  RunEdits(edits);
  EXPECT_EQ(large_->control().lastSetStateBytes, kLargeStateBytes) << "the copy did not get the whole state";
  EXPECT_EQ(large_->control().uiCallViolations.load(), 0) << large_->control().firstUiCallViolation;
  for (const Track* t : {take, midiTake, oneBar[0], oneBar[1], oneBar[2], loggedTake}) {
    Send({{"type", "stopTrack"}, {"trackId", IdOf(t)}});
  }
  ASSERT_TRUE(IdleUntil([&] {
    return recording() + recordingOn(midiTake) + recordingOn(oneBar[0]) + recordingOn(oneBar[1]) +
               recordingOn(oneBar[2]) + recordingOn(loggedTake) ==
           0;
  })) << "the takes did not end";
  log.reset();

  // The take track's own undo, redo and clear from a controller: a note mapped to each button
  // of the track.
  const int takeIndex = IndexOf(take);
  const std::map<std::string, int> trackButtons = {{"UNDO", 80}, {"REDO", 81}, {"CLEAR", 82}};
  for (const auto& [button, note] : trackButtons) {
    Send({{"type", "midiMap:add"}, {"parentTrackIndex", takeIndex}, {"controlName", button}, {"note", note},
          {"channel", 0}});
    ASSERT_TRUE(IdleUntil([&] { return HasMapping(takeIndex, button); })) << button << " was not mapped";
  }
  const auto press = [&](const std::string& button) {
    const auto note = static_cast<uint8_t>(trackButtons.at(button));
    midi_.queueInput(0, {test::MidiIn(0x90, note, 127), test::MidiIn(0x80, note, 0)});
  };
  const auto takeLayers = [&] { return UsedLayers(IdOf(take), 0); };
  const auto onTake = [&](const char* type) { Send({{"type", type}, {"trackId", IdOf(take)}}); };

  // A track armed (as a volume change), and a MIDI-map edit undone and done again: nothing.
  const std::vector<Edit> more = {
      {"toggleTrackArm", [&] { Send({{"type", "toggleTrackArm"}, {"trackId", IdOf(spare)}}); },
       [&] { return spare->is_armed(); }, 0},
      {"midiMap:add (to undo)",
       [&] {
         Send({{"type", "midiMap:add"}, {"parentTrackIndex", -1}, {"controlName", "PAUSE_SONG"}, {"note", 62},
               {"channel", 0}});
       },
       [&] { return HasMapping(-1, "PAUSE_SONG"); }, 0},
      {"sessionUndo (midiMap:add)", [&] { Send({{"type", "sessionUndo"}}); },
       [&] { return !HasMapping(-1, "PAUSE_SONG"); }, 0},
      {"sessionRedo (midiMap:add)", [&] { Send({{"type", "sessionRedo"}}); },
       [&] { return HasMapping(-1, "PAUSE_SONG"); }, 0},
      // The take track's own undo and redo of its newest layer and its clear, from the page and
      // from a controller. The clear's empty cells are made on the UI thread, and the cells it
      // takes out go with its record.
      {"trackUndo", [&] { onTake("trackUndo"); }, [&] { return takeLayers() == 0; }, 0},
      {"trackRedo", [&] { onTake("trackRedo"); }, [&] { return takeLayers() == 1; }, 0},
      {"UNDO (MIDI-mapped)", [&] { press("UNDO"); }, [&] { return takeLayers() == 0; }, 0},
      {"REDO (MIDI-mapped)", [&] { press("REDO"); }, [&] { return takeLayers() == 1; }, 0},
      {"trackClear", [&] { onTake("trackClear"); }, [&] { return takeLayers() == 0; }, 0},
      {"sessionUndo (trackClear)", [&] { Send({{"type", "sessionUndo"}}); }, [&] { return takeLayers() == 1; }, 0},
      {"CLEAR (MIDI-mapped)", [&] { press("CLEAR"); }, [&] { return takeLayers() == 0; }, 0},
      // A one-bar take spread into every other cell of its track: the copy of the track's cells
      // its undo keeps and the layers the spread fills come ready with the command.
      {"spreadLastLayer", [&] { Send({{"type", "spreadLastLayer"}, {"trackId", IdOf(oneBar[2])}}); },
       [&] { return UsedLayers(IdOf(oneBar[2]), SceneCount() - 1) == 1; }, 0},
  };
  RunEdits(more);

  // Two MIDI takes of a note in empty cells, each a step of the history, taken back by two
  // undos: the layers the undos keep hold the takes' clips until the next edit lets them go, off
  // the core thread.
  const auto midiLayers = [&](int scene) { return UsedLayers(IdOf(midiTake), scene); };
  for (int scene : {1, 2}) {
    Send({{"type", "recordCell"}, {"trackId", IdOf(midiTake)}, {"sceneId", "sc" + std::to_string(scene + 1)}});
    int recording = 0;
    ASSERT_TRUE(IdleUntil([&] { return UsedLayers(IdOf(midiTake), scene, &recording) == 1 && recording == 1; }))
        << "the MIDI take in scene " << scene << " did not start";
    midi_.queueInput(0, {test::MidiIn(0x90, 60, 100), test::MidiIn(0x80, 60, 0)});
    Idle(300);
    Send({{"type", "stopTrack"}, {"trackId", IdOf(midiTake)}});
    ASSERT_TRUE(UntilUndoTop("Add Layer", static_cast<size_t>(scene)))
        << "the MIDI take in scene " << scene << " did not become a step of the history";
  }
  const auto undo = [&] { Send({{"type", "sessionUndo"}}); };
  const std::vector<Edit> undoneTakes = {
      {"sessionUndo (a MIDI take)", undo, [&] { return midiLayers(2) == 0 && midiLayers(1) == 1; }, 0},
      {"sessionUndo (the MIDI take before)", undo, [&] { return midiLayers(1) == 0; }, 0},
      {"toggleTrackMute (after two MIDI takes undone)",
       [&] { Send({{"type", "toggleTrackMute"}, {"trackId", IdOf(midiTake)}}); },
       [&] { return midiTake->muted.load(); }, 0},
  };
  RunEdits(undoneTakes);
  // The mappings go again, so that the tables below start from the page's own.
  for (const auto& [button, note] : trackButtons) {
    Send({{"type", "midiMap:delete"}, {"parentTrackIndex", takeIndex}, {"controlName", button}});
    ASSERT_TRUE(IdleUntil([&] { return !HasMapping(takeIndex, button); })) << button << " was not deleted";
  }

  // Mixer, routing and name edits of the spare track, each followed by the one that puts back
  // what it changed. The core trades the list or name the request built for the one it holds and
  // notes the new one in the room the request made, so none allocates; a solo and the spread of
  // its layers keep nothing of their own. A master output change posts the master's state with
  // its channel list. The names are longer than a short string holds.
  const std::string trackName = "A track name that no short string holds";
  const std::string sceneName = "A scene name that no short string holds";
  const auto channels = [&](bool output) {
    std::vector<int32_t> in;
    std::vector<int32_t> out;
    spare->get_io_channels(in, out);
    return output ? out : in;
  };
  const auto setChannels = [&](const char* type, std::vector<int32_t> list) {
    Send({{"type", type}, {"trackId", IdOf(spare)}, {"channels", list}});
  };
  const auto masterChannels = [&](std::vector<int32_t> list) {
    Send({{"type", "master:setOutputChannels"}, {"channels", list}});
  };
  const auto toggle = [&](const char* type) { Send({{"type", type}, {"trackId", IdOf(spare)}}); };
  const auto reorder = [&](size_t from, size_t to) {
    Send({{"type", "reorderTracks"}, {"fromIndex", from}, {"toIndex", to}});
  };
  const auto placeOf = [&](const Track* track) {
    std::lock_guard lock(song_->structureMutex);
    return static_cast<size_t>(std::find(song_->tracks.begin(), song_->tracks.end(), track) - song_->tracks.begin());
  };
  const size_t lastPlace = TrackCount() - 1;
  Track* const last = TrackOf(LastTrackId());
  // A MIDI controller's note on the spare track's SOLO, pressed and let go.
  const uint8_t soloNote = 64;
  Send({{"type", "midiMap:add"}, {"trackId", IdOf(spare)}, {"controlName", "SOLO"}, {"note", soloNote},
        {"channel", 0}});
  ASSERT_TRUE(IdleUntil([&] { return HasMapping(static_cast<int>(placeOf(spare)), "SOLO"); }))
      << "the SOLO mapping was not added";
  const auto soloPress = [&] {
    midi_.queueInput(0, {test::MidiIn(0x90, soloNote, 127), test::MidiIn(0x80, soloNote, 0)});
  };
  const std::vector<Edit> mixer = {
      {"setTrackInputChannels", [&] { setChannels("setTrackInputChannels", {1}); },
       [&] { return channels(false) == std::vector<int32_t>{1}; }, 0},
      {"setTrackInputChannels (back)", [&] { setChannels("setTrackInputChannels", {0}); },
       [&] { return channels(false) == std::vector<int32_t>{0}; }, 0},
      {"setTrackOutputChannels", [&] { setChannels("setTrackOutputChannels", {1, 0}); },
       [&] { return channels(true) == std::vector<int32_t>{1, 0}; }, 0},
      {"setTrackOutputChannels (master bus)", [&] { setChannels("setTrackOutputChannels", {-1, -1}); },
       [&] { return spare->get_output_target() == "master"; }, 0},
      {"setTrackName", [&] { Send({{"type", "setTrackName"}, {"trackId", IdOf(spare)}, {"name", trackName}}); },
       [&] { return spare->name_is(trackName); }, 0},
      {"setSceneName", [&] { Send({{"type", "setSceneName"}, {"sceneId", "sc2"}, {"name", sceneName}}); },
       [&] { return song_->get_scene_name(1) == sceneName; }, 0},
      {"toggleTrackSolo (on)", [&] { toggle("toggleTrackSolo"); }, [&] { return spare->solo.load(); }, 0},
      {"toggleTrackSolo (off)", [&] { toggle("toggleTrackSolo"); }, [&] { return !spare->solo.load(); }, 0},
      {"SOLO from a MIDI controller (on)", soloPress, [&] { return spare->solo.load(); }, 0},
      {"SOLO from a MIDI controller (off)", soloPress, [&] { return !spare->solo.load(); }, 0},
      // The playing loop is spread into the track's empty third cell, among others.
      {"toggleTrackAutoSpread (on)", [&] { toggle("toggleTrackAutoSpread"); },
       [&] { return spare->autoSpread.load() && UsedLayers(IdOf(spare), 2) == 1; }, 0},
      // The spread's undo takes back the layers it added and keeps them, and its redo puts the
      // same ones back: neither makes a layer.
      {"sessionUndo (toggleTrackAutoSpread on)", [&] { Send({{"type", "sessionUndo"}}); },
       [&] { return !spare->autoSpread.load() && UsedLayers(IdOf(spare), 2) == 0; }, 0},
      {"sessionRedo (toggleTrackAutoSpread on)", [&] { Send({{"type", "sessionRedo"}}); },
       [&] { return spare->autoSpread.load() && UsedLayers(IdOf(spare), 2) == 1; }, 0},
      {"toggleTrackAutoSpread (off)", [&] { toggle("toggleTrackAutoSpread"); },
       [&] { return !spare->autoSpread.load(); }, 0},
      {"reorderTracks", [&] { reorder(lastPlace, lastPlace - 1); }, [&] { return placeOf(last) == lastPlace - 1; },
       0},
      {"reorderTracks (back)", [&] { reorder(lastPlace - 1, lastPlace); }, [&] { return placeOf(last) == lastPlace; },
       0},
      {"master:setOutputChannels", [&] { masterChannels({1, 0}); },
       [&] { return song_->master->get_outChs() == std::vector<int32_t>{1, 0}; }, 2},
      {"master:setOutputChannels (back)", [&] { masterChannels({0, 1}); },
       [&] { return song_->master->get_outChs() == std::vector<int32_t>{0, 1}; }, 2},
  };
  RunEdits(mixer);
  Send({{"type", "midiMap:delete"}, {"trackId", IdOf(spare)}, {"controlName", "SOLO"}});
  ASSERT_TRUE(IdleUntil([&] { return !HasMapping(static_cast<int>(placeOf(spare)), "SOLO"); }))
      << "the SOLO mapping was not deleted";

  // Every "midiMap:" request of the page (and its MIDI learn completing from a controller message
  // the core reads), on the short history the edits above leave and again with the history full:
  // none allocates on the core, not even one that files a history entry, whose history state
  // the core fills in one made ready for it.
  const auto midiMapEdits = [&](const std::string& mapFile, const std::string& suffix) {
    std::vector<Edit> rows;
    for (Step& step : MidiMapSteps(mapFile)) {
      rows.push_back({step.name + suffix, std::move(step.request), std::move(step.done), 0});
    }
    return rows;
  };
  RunEdits(midiMapEdits((dir_.path() / "map.json").string(), ""));

  // Mapping edits, each with a name no short string holds, until the history is at its cap.
  for (size_t i = 0; i < SessionHistory::kMaxRecords / 2; ++i) {
    Send({{"type", "midiMap:add"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"note", 70}, {"channel", 0}});
    ASSERT_TRUE(IdleUntil([&] { return HasMapping(-1, "PLAY_SONG"); })) << "mapping " << i << " was not added";
    Send({{"type", "midiMap:delete"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}});
    ASSERT_TRUE(IdleUntil([&] { return !HasMapping(-1, "PLAY_SONG"); })) << "mapping " << i << " was not deleted";
  }
  ASSERT_TRUE(UntilUndoSteps(SessionHistory::kMaxRecords)) << "the history did not fill up";
  RunEdits(midiMapEdits((dir_.path() / "map-full.json").string(), " (history full)"));
}


// Launches while the loops play, each with the bar pass that runs it, and a scene chain stepping
// at every bar: the records a launch queues come from the store made ahead and go back to it, the
// queue and the lists the bar pass runs keep their room, and what the page is told of the tracks
// and cells that changed goes as notices the UI thread builds the records from, so no launch,
// stop, chain step or bar pass allocates or frees on the core thread.
TEST_F(RealTimeCallsTest, LaunchesAndTheBarPassesThatRunThemNeitherAllocateNorFreeOnTheCoreThread) {
  const auto expectNoAllocationOrFree = [](const std::string& name, const std::vector<test::RtCallRow>& rows) {
    for (test::RtThread thread : {test::RtThread::kCore, test::RtThread::kCallback}) {
      for (test::RtCall call : {test::RtCall::kAllocation, test::RtCall::kFree}) {
        EXPECT_EQ(test::RealTimeCallCounter::Total(rows, thread, call), 0u)
            << name << ": " << test::RtCallName(call) << "s on the " << test::RtThreadName(thread) << " thread\n"
            << test::RealTimeCallCounter::Format(rows, "  ");
      }
    }
  };
  // Once nothing waits for a bar: the song's scene, and each listed track's cell and whether it plays.
  struct Expected {
    int trackId;
    int cell;
    bool playing;
  };
  const auto settled = [&](int scene, std::vector<Expected> tracks) {
    return [=, this] {
      if (!NothingQueued() || song_->publishedCurrentScene.load() != scene) return false;
      std::lock_guard lock(song_->structureMutex);
      for (const Expected& e : tracks) {
        const Track* t = song_->get_track_by_id(e.trackId);
        if (!t || t->currentSceneIndex != e.cell || t->isPlaying.load() != e.playing || t->isTriggeredForPlaying) {
          return false;
        }
      }
      return true;
    };
  };
  // While the track's start waits for a bar (or for the transport).
  const auto triggered = [&](int trackId) {
    return [=, this] {
      std::lock_guard lock(song_->structureMutex);
      const Track* t = song_->get_track_by_id(trackId);
      return t && t->isTriggeredForPlaying;
    };
  };
  struct Launch {
    std::string name;
    nlohmann::json request;
    std::function<bool()> done;
  };
  const std::vector<Launch> launches = {
      {"fireCell (sc2)", {{"type", "fireCell"}, {"trackId", kSpareTrack}, {"sceneId", "sc2"}},
       settled(0, {{kSpareTrack, 1, true}})},
      {"fireCell (sc1)", {{"type", "fireCell"}, {"trackId", kSpareTrack}, {"sceneId", "sc1"}},
       settled(0, {{kSpareTrack, 0, true}})},
      {"stopTrack", {{"type", "stopTrack"}, {"trackId", kSpareTrack}}, settled(0, {{kSpareTrack, 0, false}})},
      {"fireTrack", {{"type", "fireTrack"}, {"trackId", kSpareTrack}}, settled(0, {{kSpareTrack, 0, true}})},
      {"fireScene (sc2)", {{"type", "fireScene"}, {"sceneId", "sc2"}},
       settled(1, {{kPlayingTrack, 1, false}, {kSpareTrack, 1, true}})},
      {"fireScene (sc1)", {{"type", "fireScene"}, {"sceneId", "sc1"}},
       settled(0, {{kPlayingTrack, 0, true}, {kSpareTrack, 0, true}})},
      {"stopScene (every track of sc1)", {{"type", "stopScene"}, {"sceneId", "sc1"}},
       settled(0, {{kPlayingTrack, 0, false}, {kSpareTrack, 0, false}})},
      {"fireScene (sc1, from stopped)", {{"type", "fireScene"}, {"sceneId", "sc1"}},
       settled(0, {{kPlayingTrack, 0, true}, {kSpareTrack, 0, true}})},
      {"fireCell (sc2, still queued when the transport stops)",
       {{"type", "fireCell"}, {"trackId", kSpareTrack}, {"sceneId", "sc2"}}, triggered(kSpareTrack)},
      {"transportStop (every track)", {{"type", "transportStop"}}, [&] {
         return song_->playState.load() == PlayState::kStopped && !core_->deferredTransportStopBusy() &&
                !Playing() && NothingQueued();
       }},
      {"fireTrack (transport stopped)", {{"type", "fireTrack"}, {"trackId", kPlayingTrack}},
       triggered(kPlayingTrack)},
      {"transportPlay (with the track's queued start)", {{"type", "transportPlay"}},
       settled(0, {{kPlayingTrack, 0, true}, {kSpareTrack, 0, true}})},
  };
  // Each launch waits for its bar (up to two seconds at 120 BPM) and is counted until it is
  // carried out and the core has published what it changed.
  const auto untilBarPassed = [&](const std::function<bool()>& done) {
    return IdleUntil(done) || IdleUntil(done);
  };
  for (const Launch& launch : launches) {
    Idle(200);
    test::RealTimeCallCounter::Take();
    Send(launch.request);
    const bool done = untilBarPassed(launch.done);
    Idle(300);
    const std::vector<test::RtCallRow> rows = test::RealTimeCallCounter::Take();
    Print(launch.name, rows);
    EXPECT_TRUE(done) << launch.name << " was not carried out";
    expectNoAllocationOrFree(launch.name, rows);
  }

  // A chain of both scenes that steps at every bar, counted over three steps once it runs.
  Send({{"type", "setSceneChainIds"}, {"sceneChainIds", {"sc1", "sc2"}}});
  Send({{"type", "setSceneChainState"},
        {"sceneChainEnabled", true},
        {"sceneChainAutoEnabled", true},
        {"sceneChainLoopEnabled", true},
        {"sceneChainAutoMode", "NextBar"}});
  Idle(300);
  Send({{"type", "fireSceneChain"}});
  ASSERT_TRUE(untilBarPassed([&] { return song_->publishedCurrentScene.load() == 1; })) << "the chain did not step";
  int steps = 0;
  int last = song_->publishedCurrentScene.load();
  const std::vector<test::RtCallRow> rows = CountDuring("scene chain stepping at every bar", 7000, [&] {
    const int now = song_->publishedCurrentScene.load();
    if (now != last) ++steps;
    last = now;
  });
  EXPECT_GE(steps, 2) << "the chain did not keep stepping";
  expectNoAllocationOrFree("scene chain stepping at every bar", rows);
}

// A scene recorded on 64 armed tracks at once, as a page asks for it in one turn: what each take
// needs was made ready when its track was armed, however many are, so the bar where the 64 takes
// start makes nothing on the core thread (no allocation, no free, no file call, no memory mapped
// or advised on), nor does the bar where they end and the next row's 64 start, whose history
// state the core fills in one made ready for it.
class RealTimeCallsTakeRowTest : public RealTimeCallsTest {
 protected:
  static constexpr int kArmed = 64;
  test::SessionSize Size() const override { return {kSpareTrack + 1 + kArmed, 4}; }
  static int ArmedTrack(int i) { return kSpareTrack + 1 + i; }

  void BuildSession() override {
    RealTimeCallsTest::BuildSession();
    for (int i = 0; i < kArmed; ++i) {
      Track* track = song_->get_track_by_id(ArmedTrack(i));
      ASSERT_NE(track, nullptr);
      track->set_inChs({0, 1});
      track->set_armed(true);
    }
  }

  // How many of the armed tracks record in the cell of `scene`.
  int RecordingIn(int scene) {
    int count = 0;
    for (int i = 0; i < kArmed; ++i) {
      int recording = 0;
      UsedLayers(ArmedTrack(i), scene, &recording);
      count += recording;
    }
    return count;
  }
  void RecordRow(const char* scene) {
    for (int i = 0; i < kArmed; ++i) Send({{"type", "recordCell"}, {"trackId", ArmedTrack(i)}, {"sceneId", scene}});
  }
  // Up to three bars.
  bool UntilBar(const std::function<bool()>& done) { return IdleUntil(done) || IdleUntil(done) || IdleUntil(done); }
};

TEST_F(RealTimeCallsTakeRowTest, SixtyFourTakesStartingOnOneBarMakeNothingAndMapNoMemoryOnTheCoreThread) {
  // The memory-map calls are counted in this program: two of this thread's, marked for them.
  test::RealTimeCallCounter::Take();
  test::RealTimeCallCounter::MarkThisThread(test::RtThread::kOther);
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) ::munmap(page, 4096);
  test::RealTimeCallCounter::MarkThisThread(test::RtThread::kNone);
  ASSERT_EQ(test::RealTimeCallCounter::Total(test::RealTimeCallCounter::Take(), test::RtThread::kOther,
                                             test::RtCall::kMemoryMap),
            2u)
      << "memory-map calls are not counted in this program";

  TakeSpaces& supply = TakeSpaces::instance();
  const auto ready = [&] {
    return supply.ready_spaces() >= kArmed && supply.ready_midi_kits() >= kArmed &&
           supply.clips().ready() >= kArmed && supply.layers().ready() >= kArmed;
  };
  ASSERT_TRUE(UntilBar(ready)) << "the takes of the armed tracks were not made ready";
  const uint64_t shortfalls = supply.space_shortfalls() + supply.clips().shortfalls() + supply.layers().shortfalls();
  // No allocation, free, file call or memory mapped on the core thread (the history state it
  // posts after a pass that filed steps was made ready for it), no allocation or free on the
  // callback's, and no take found the supply short.
  const auto expectNothingMade = [&](const std::string& name, const std::vector<test::RtCallRow>& rows) {
    for (test::RtCall call : {test::RtCall::kFree, test::RtCall::kFileCall, test::RtCall::kMemoryMap}) {
      EXPECT_EQ(test::RealTimeCallCounter::Total(rows, test::RtThread::kCore, call), 0u)
          << name << ": " << test::RtCallName(call) << "s on the core thread\n"
          << test::RealTimeCallCounter::Format(rows, "  ");
    }
    for (test::RtCall call : {test::RtCall::kAllocation, test::RtCall::kFree}) {
      EXPECT_EQ(test::RealTimeCallCounter::Total(rows, test::RtThread::kCallback, call), 0u)
          << name << ": " << test::RtCallName(call) << "s on the callback's thread";
    }
    EXPECT_EQ(test::RealTimeCallCounter::Total(rows, test::RtThread::kCore, test::RtCall::kAllocation), 0u)
        << name << ": allocations on the core thread\n"
        << test::RealTimeCallCounter::Format(rows, "  ");
    EXPECT_EQ(supply.space_shortfalls() + supply.clips().shortfalls() + supply.layers().shortfalls(), shortfalls)
        << name << ": the takes found the supply short";
  };

  Idle(200);
  test::RealTimeCallCounter::Take();
  RecordRow("sc1");
  const bool started = UntilBar([&] { return RecordingIn(0) == kArmed; });
  Idle(300);
  std::vector<test::RtCallRow> rows = test::RealTimeCallCounter::Take();
  Print("64 takes starting on one bar", rows);
  ASSERT_TRUE(started) << "the takes did not start";
  expectNothingMade("64 takes starting on one bar", rows);

  // The next row, asked once the takes started: at the next bar the 64 takes end, each coming
  // back from its worker as a step of the history, and the next 64 start.
  test::RealTimeCallCounter::Take();
  RecordRow("sc2");
  const bool next = UntilBar([&] { return RecordingIn(1) == kArmed && RecordingIn(0) == 0; });
  Idle(300);
  rows = test::RealTimeCallCounter::Take();
  Print("64 takes ending and 64 starting on one bar", rows);
  ASSERT_TRUE(next) << "the next row's takes did not start";
  expectNothingMade("64 takes ending and 64 starting on one bar", rows);

  for (int i = 0; i < kArmed; ++i) Send({{"type", "stopTrack"}, {"trackId", ArmedTrack(i)}});
  EXPECT_TRUE(UntilBar([&] { return RecordingIn(1) == 0; })) << "the takes did not end";
}

INSTANTIATE_TEST_SUITE_P(Sizes, RealTimeCallsEditTest,
                         ::testing::Values(test::SessionSize{3, 4}, test::SessionSize{64, 64}),
                         [](const ::testing::TestParamInfo<test::SessionSize>& info) {
                           return std::to_string(info.param.tracks) + "Tracks" + std::to_string(info.param.scenes) +
                                  "Scenes";
                         });

}  // namespace
}  // namespace tw
