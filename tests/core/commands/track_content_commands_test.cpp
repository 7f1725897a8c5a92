#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "core/commands/session_edit_kits.h"
#include "core/loop/core_loop.h"
#include "core/commands/midi_track_conversion.h"
#include "core/history/session_history.h"
#include "core/history/session_history_action.h"
#include "core/commands/warp_state_commands.h"
#include "records/session_modes.h"
#include "session/media/audio_clip.h"
#include "session/media/audio_file.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/allocation_count.h"
#include "support/command_builder.h"
#include "support/core_loop_rig.h"
#include "support/counted_core_handler.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

using test::CoreLoopRig;

using test::Make;

CoreCommand AddMidiLayer(int32_t track, int32_t scene, double bars) {
  return Make<cmd::CellAddEmptyMidiLayer>([&](auto& p) {
    p.trackId = track;
    p.sceneIndex = scene;
    p.bars = bars;
  });
}

std::vector<Layer*> UsedLayersIn(const Scene* cell) {
  std::vector<Layer*> used;
  for (Layer* l : cell->layers) {
    if (l && !l->slotFree) used.push_back(l);
  }
  return used;
}

template <class T>
int Count(const std::vector<UiEvent>& events) {
  int n = 0;
  for (const UiEvent& e : events) n += e.holds<T>() ? 1 : 0;
  return n;
}

// Fails the allocation of the second rendered clip.
int gClipsBuilt = 0;
std::unique_ptr<AudioClip> FailSecondClip(std::vector<float>&& samples, int frames, int rate) {
  if (++gClipsBuilt == 2) return nullptr;
  return std::make_unique<AudioClip>(std::move(samples), 2, frames, rate);
}

// Cells that history records keep are deleted with the records, as the application arranges
// at start-up. Declared before the rig, so it outlives the rig's history.
struct DeleteRetainedCells {
  DeleteRetainedCells() {
    HistoryResourceDiscarders d;
    d.deleteScene = [](Scene* cell) { delete cell; };
    SetHistoryResourceDiscarders(d);
  }
  ~DeleteRetainedCells() { SetHistoryResourceDiscarders(HistoryResourceDiscarders{}); }
};

class TrackContentCommandsTest : public ::testing::Test {
 protected:
  TrackContentCommandsTest() {
    rig.setEngineRunning(false, 44100.0, 512);
    rig.runPasses(1);
    rig.takeEvents();
  }
  ~TrackContentCommandsTest() override { SetConvertedClipFactoryForTesting(nullptr); }

  void run(CoreCommand command) {
    ASSERT_TRUE(rig.post(command));
    rig.runPasses(1);
  }

  Track& track(int32_t id) { return *rig.song().get_track_by_id(id); }
  Scene& cell(int32_t trackId, int32_t scene) { return *track(trackId).scenes[static_cast<size_t>(scene)]; }
  SessionHistoryStack& undo() { return rig.loop().history().undoStack(); }

  Layer* addAudioLayer(int32_t trackId, int32_t scene) {
    AudioClip* clip = rig.song().create_AudioClip(std::vector<float>(88200, 0.1f), 2, 44100, 44100, -1);
    return cell(trackId, scene).add_layer_from_pool(clip->id);
  }

  // A MIDI track 1 whose cells 0 and 2 each hold a one-bar layer with one note.
  void prepareMidiTrack() {
    track(1).set_type(1);
    for (int32_t scene : {0, 2}) {
      run(AddMidiLayer(1, scene, 1.0));
      Layer* layer = UsedLayersIn(&cell(1, scene)).at(0);
      std::vector<MidiEvent> events = {{0x90, 60, 100, 0}, {0x80, 60, 0, 22050}};
      MidiClip::set_events(layer->midi, events, 88200);
    }
    undo().clear();
  }

  DeleteRetainedCells discarders;
  CoreLoopRig rig{3, 4};
};

TEST_F(TrackContentCommandsTest, EmptyMidiLayerLengthFollowsItsBars) {
  track(1).set_type(1);
  struct Case {
    const char* name;
    double bars;
    double expectedBars;
  };
  const Case cases[] = {
      {"one bar", 1.0, 1.0},
      {"half a bar is one bar", 0.5, 1.0},
      {"not a number is four bars", std::numeric_limits<double>::quiet_NaN(), 4.0},
      {"too many bars are 128", 500.0, 128.0},
  };
  int32_t scene = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t records = undo().size();
    run(AddMidiLayer(1, scene, c.bars));
    const std::vector<Layer*> used = UsedLayersIn(&cell(1, scene));
    ASSERT_EQ(used.size(), 1u);
    ASSERT_NE(used[0]->midi, nullptr);
    EXPECT_EQ(used[0]->midi->lengthSamples, static_cast<uint32_t>(88200 * c.expectedBars));
    EXPECT_DOUBLE_EQ(used[0]->PlaybackBars.load(), c.expectedBars);
    ASSERT_EQ(undo().size(), records + 1);
    EXPECT_EQ(undo().back().kind, static_cast<uint32_t>(SessionHistoryKind::LayerRemove));
    EXPECT_GE(Count<SceneLayersChanged>(rig.takeEvents()), 1);
    scene = (scene + 1) % 4;
    if (scene == 0) break;
  }
}

TEST_F(TrackContentCommandsTest, EmptyMidiLayerOnAnAudioTrackOrAMissingCellDoesNothing) {
  const std::string before = rig.fingerprint();
  run(AddMidiLayer(0, 0, 1.0));
  run(AddMidiLayer(1, 9, 1.0));
  run(AddMidiLayer(7, 0, 1.0));
  EXPECT_EQ(rig.fingerprint(), before);
  EXPECT_TRUE(undo().empty());
}

TEST_F(TrackContentCommandsTest, CellClearKeepsTheOldCellForUndo) {
  addAudioLayer(0, 1);
  const Scene* old = &cell(0, 1);
  run(Make<cmd::CellClear>([](auto& p) { p.trackId = 0; p.sceneIndex = 1; }));
  EXPECT_TRUE(UsedLayersIn(&cell(0, 1)).empty());
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().kind, static_cast<uint32_t>(SessionHistoryKind::CellRestore));
  EXPECT_EQ(undo().back().retainedCell, old);
  const std::vector<UiEvent>& events = rig.takeEvents();
  EXPECT_GE(Count<SceneLayersChanged>(events), 1);
  EXPECT_GE(Count<TrackState>(events), 1);
}

TEST_F(TrackContentCommandsTest, CellClearOfAnIndexWithoutACellChangesNothing) {
  addAudioLayer(0, 1);
  const std::string before = rig.fingerprint();
  run(Make<cmd::CellClear>([](auto& p) { p.trackId = 0; p.sceneIndex = 4; }));
  run(Make<cmd::CellClear>([](auto& p) { p.trackId = 5; p.sceneIndex = 1; }));
  EXPECT_EQ(rig.fingerprint(), before);
  EXPECT_TRUE(undo().empty());
}

TEST_F(TrackContentCommandsTest, TrackClearEmptiesEveryCellInOneRecord) {
  addAudioLayer(0, 0);
  addAudioLayer(0, 3);
  run(Make<cmd::TrackClear>([](auto& p) { p.trackId = 0; }));
  for (int32_t scene = 0; scene < 4; ++scene) EXPECT_TRUE(UsedLayersIn(&cell(0, scene)).empty());
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().kind, static_cast<uint32_t>(SessionHistoryKind::TrackCellsRestore));
  EXPECT_EQ(undo().back().retainedCells.size(), 4u);
  EXPECT_EQ(Count<TrackCleared>(rig.takeEvents()), 1);
}

// The empty cells a clear takes in are made ahead, for the track as it was when the page asked
// (or the event pump, for a controller's clear); made for a track that changed since, they are
// refused and nothing changes. A clear that took its cells is undone and redone exactly.
TEST_F(TrackContentCommandsTest, TrackClearTakesTheCellsMadeAheadOrRefusesThemForATrackThatChanged) {
  struct Case {
    const char* name;
    int32_t trackId;
    void (*change)(Track&);
    bool cleared;
  };
  const Case cases[] = {
      {"the track as it was", 0, [](Track&) {}, true},
      {"the track became a MIDI track", 1, [](Track& t) { t.set_type(TrackType::kMidi); }, false},
      {"the track's pool outgrew the cells", 2, [](Track& t) { t.layerPoolSize = 4096; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The master clip is the track's, as the session's first material makes it.
    rig.song().masterClipId = addAudioLayer(c.trackId, 0)->clip->id;
    addAudioLayer(c.trackId, 3);
    const std::string full = rig.fingerprint();
    cmd::TrackClear clear = PrepareTrackClear(rig.song(), c.trackId);
    ASSERT_TRUE(clear.prepared);
    const std::vector<Scene*> made = clear.prepared.as<TrackCellsKit>()->cells;
    c.change(track(c.trackId));
    const std::string changed = rig.fingerprint();
    const size_t records = undo().size();
    rig.takeEvents();
    run(CoreCommand(clear));
    const std::vector<UiEvent>& events = rig.takeEvents();
    if (!c.cleared) {
      EXPECT_EQ(rig.fingerprint(), changed);
      EXPECT_EQ(undo().size(), records);
      EXPECT_EQ(Count<InfoMessage>(events), 1) << "the page is told the clear was refused";
      continue;
    }
    EXPECT_EQ(track(c.trackId).scenes, made);
    for (int32_t scene = 0; scene < 4; ++scene) EXPECT_TRUE(UsedLayersIn(&cell(c.trackId, scene)).empty());
    EXPECT_EQ(Count<TrackCleared>(events), 1);
    const std::string empty = rig.fingerprint();
    run(Make<cmd::SessionUndo>([](auto&) {}));
    EXPECT_EQ(rig.fingerprint(), full);
    run(Make<cmd::SessionRedo>([](auto&) {}));
    EXPECT_EQ(rig.fingerprint(), empty);
  }
}

// What a spread needs is made ahead for the track as the page found it: the copy of the cells a
// last take's spread keeps for its undo, and the room in which switching auto spread on notes
// the layers it adds. An edit of the cells before the core ran the spread (here a layer more in
// the spreading cell) makes it refuse them: nothing changes and the page is told, in a message
// made ready off the core, so that the core thread allocates and frees nothing for the refusal.
TEST_F(TrackContentCommandsTest, ASpreadMadeAheadForCellsEditedSinceIsRefused) {
  {
    const int a = gCountedAllocations.load();
    tCountAllocations = true;
    delete new int(1);
    tCountAllocations = false;
    ASSERT_EQ(gCountedAllocations.load() - a, 1) << "the allocation counter is not installed";
  }
  Layer* take = addAudioLayer(0, 1);
  track(0).currentSceneIndex = 1;
  track(0).lastRecordedSceneId = 1;
  track(0).lastRecordedLayer = take->Id;
  struct Case {
    const char* name;
    CoreCommand (*prepare)(Song& song);
    const char* edit;  // as the page is told
  };
  const Case cases[] = {
      {"the last take's spread", [](Song& song) { return CoreCommand(PrepareTrackSpread(song, 0)); },
       "spreadLastLayer"},
      {"auto spread switched on",
       [](Song& song) {
         return CoreCommand(PrepareAutoSpreadFlip(0, 0, song.get_track_by_id(0)->autospread_layer_count(), false));
       },
       "toggleTrackAutoSpread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreCommand command = c.prepare(rig.song());
    // As a command adding the layer marks its cell.
    addAudioLayer(0, 1);
    rig.song().mark_cell_edited(&cell(0, 1));
    const std::string edited = rig.fingerprint();
    const size_t records = undo().size();
    rig.takeEvents();
    {
      const test::CountedCoreHandler counted(command.alternative());
      run(command);
      EXPECT_EQ(counted.allocations(), 0);
      EXPECT_EQ(counted.frees(), 0);
    }
    EXPECT_EQ(rig.fingerprint(), edited);
    EXPECT_EQ(undo().size(), records);
    const std::vector<UiEvent>& events = rig.takeEvents();
    ASSERT_EQ(Count<InfoMessage>(events), 1) << "the page is told the spread was refused";
    for (const UiEvent& event : events) {
      if (const InfoMessage* info = event.getIf<InfoMessage>()) {
        EXPECT_EQ(info->code, 1002);
        EXPECT_EQ(info->text, std::string("The session changed while the edit \"") + c.edit +
                                  "\" was being prepared; nothing was changed. Please try again.");
      }
    }
  }
}

// A controller's clear comes to the event pump as a notice, which makes the track's empty cells
// and posts the clear with them.
TEST_F(TrackContentCommandsTest, AClearNoticeIsPostedAsAClearWithTheTracksCellsMadeByThePump) {
  addAudioLayer(1, 2);
  ASSERT_TRUE(PublishTrackClearNotice(1));
  ASSERT_TRUE(PublishTrackClearNotice(9));
  for (const UiEvent& event : rig.takeEvents()) EXPECT_FALSE(event.holds<TrackClearNotice>());
  rig.runPasses(1);
  for (int32_t scene = 0; scene < 4; ++scene) EXPECT_TRUE(UsedLayersIn(&cell(1, scene)).empty());
  ASSERT_EQ(undo().size(), 1u) << "one clear, and none for a track that does not exist";
  EXPECT_EQ(undo().back().kind, static_cast<uint32_t>(SessionHistoryKind::TrackCellsRestore));
}

TEST_F(TrackContentCommandsTest, TrackUndoReleasesTheNewestLayerAndRedoBringsItBack) {
  addAudioLayer(0, 0);
  Layer* newest = addAudioLayer(0, 0);
  run(Make<cmd::TrackUndo>([](auto& p) { p.trackId = 0; }));
  EXPECT_TRUE(newest->slotFree.load());
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().kind, static_cast<uint32_t>(SessionHistoryKind::LayerRestore));
  EXPECT_EQ(undo().back().layer, newest);
  EXPECT_EQ(Count<TrackUndoDone>(rig.takeEvents()), 1);
  run(Make<cmd::TrackRedo>([](auto& p) { p.trackId = 0; }));
  EXPECT_FALSE(newest->slotFree.load());
  ASSERT_EQ(undo().size(), 2u);
  EXPECT_EQ(undo().back().kind, static_cast<uint32_t>(SessionHistoryKind::LayerRemove));
  EXPECT_EQ(Count<TrackRedoDone>(rig.takeEvents()), 1);
}

// Removing the only layer of the playing cell stops the track and rewinds all its layers; undoing
// the removal must give back a layer in another cell with the start mode it had, even where its
// play start lies before its region.
TEST_F(TrackContentCommandsTest, UndoingATrackUndoKeepsTheStartModesOfTheTracksOtherLayers) {
  Layer* other = addAudioLayer(0, 1);
  other->set_start_point(40000.0f);
  other->set_play_start(0.0f);
  ASSERT_EQ(other->StartMode.load(), 0);
  Layer* newest = addAudioLayer(0, 0);
  run(Make<cmd::TrackUndo>([](auto& p) { p.trackId = 0; }));
  ASSERT_TRUE(newest->slotFree.load());
  EXPECT_EQ(other->StartMode.load(), 0);
  run(Make<cmd::SessionUndo>([](auto&) {}));
  EXPECT_FALSE(newest->slotFree.load());
  EXPECT_EQ(other->StartMode.load(), 0);
}

TEST_F(TrackContentCommandsTest, SpreadCopiesTheLastTakeIntoEveryOtherCell) {
  Layer* take = addAudioLayer(0, 1);
  track(0).lastRecordedSceneId = 1;
  track(0).lastRecordedLayer = take->Id;
  run(Make<cmd::TrackSpreadLastLayer>([](auto& p) { p.trackId = 0; }));
  for (int32_t scene = 0; scene < 4; ++scene) EXPECT_EQ(UsedLayersIn(&cell(0, scene)).size(), 1u) << scene;
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().kind, static_cast<uint32_t>(SessionHistoryKind::TrackCellsRestore));
}

TEST_F(TrackContentCommandsTest, ClipRemovalIsRefusedWhileALayerUsesTheClip) {
  Layer* layer = addAudioLayer(0, 0);
  const int32_t used = layer->clip->id;
  AudioClip* unused = rig.song().create_AudioClip(std::vector<float>(4, 0.0f), 2, 2, 44100, -1);
  const int32_t unusedId = unused->id;
  rig.song().masterClipId = unusedId;
  test::LogCapture log;
  run(Make<cmd::ClipsPoolRemove>([&](auto& p) { p.clipId = used; }));
  EXPECT_NE(rig.song().get_AudioClip(used), nullptr);
  EXPECT_EQ(Count<ClipsPoolState>(rig.takeEvents()), 1);
  EXPECT_NE(log.Finish().find("[DIAG] ClipsRemoveRejected reason=clip_referenced_or_preview clipId=" +
                              std::to_string(used)),
            std::string::npos);
  run(Make<cmd::ClipsPoolRemove>([&](auto& p) { p.clipId = unusedId; }));
  EXPECT_EQ(rig.song().get_AudioClip(unusedId), nullptr);
  EXPECT_EQ(rig.song().masterClipId, used) << "the master clip left with its clip; the repair took the material left";
  const std::vector<UiEvent>& events = rig.takeEvents();
  EXPECT_EQ(Count<MasterClipChanged>(events), 2) << "cleared, then repaired";
  EXPECT_EQ(Count<ClipsPoolState>(events), 1);
  EXPECT_TRUE(undo().empty()) << "a removal is not undoable";
}

TEST_F(TrackContentCommandsTest, PoolAddKeepsAReadableFileAndRefusesTheRest) {
  test::ScopedTempDir dir;
  const std::filesystem::path wav = dir.path() / "tone.wav";
  std::vector<float> tone(2000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  bool ok = false;
  WriteWavFile(wav.string().c_str(), 44100, tone.data(), static_cast<int>(tone.size()), 2, 0, &ok);
  ASSERT_TRUE(ok);
  const std::filesystem::path empty = dir.path() / "empty.wav";
  { std::ofstream out(empty); }
  for (const std::filesystem::path& bad : {dir.path() / "missing.wav", empty, dir.path()}) {
    SCOPED_TRACE(bad.string());
    const size_t pool = rig.song().clipPool.size();
    cmd::ClipsPoolAdd p;
    p.path = HeapBox<std::string>::make(bad.string());
    run(CoreCommand(p));
    EXPECT_EQ(rig.song().clipPool.size(), pool);
    EXPECT_TRUE(undo().empty());
    EXPECT_EQ(Count<ClipsPoolState>(rig.takeEvents()), 1);
  }
  cmd::ClipsPoolAdd p;
  p.path = HeapBox<std::string>::make(wav.string());
  run(CoreCommand(p));
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo().back().kind, static_cast<uint32_t>(SessionHistoryKind::ClipRemove));
  const AudioClip* clip = rig.song().get_AudioClip(undo().back().clipId);
  ASSERT_NE(clip, nullptr);
  EXPECT_TRUE(clip->keepInPool);
}

TEST_F(TrackContentCommandsTest, ConversionRendersEachMidiLayerPlusASecondOfTail) {
  prepareMidiTrack();
  const size_t pool = rig.song().clipPool.size();
  run(Make<cmd::ConvertMidiTrackToAudio>([](auto& p) { p.trackId = 1; }));
  EXPECT_EQ(track(1).type.load(), 0);
  EXPECT_EQ(rig.song().clipPool.size(), pool + 2);
  for (int32_t scene : {0, 2}) {
    const std::vector<Layer*> used = UsedLayersIn(&cell(1, scene));
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0]->midi, nullptr);
    ASSERT_NE(used[0]->clip, nullptr);
    EXPECT_EQ(used[0]->clip->frames, 88200 + 44100);
    EXPECT_EQ(used[0]->clip->channels, 2);
    EXPECT_FLOAT_EQ(used[0]->EndPoint, 88200.0f + 44100.0f - 1.0f);
  }
  ASSERT_EQ(undo().size(), 1u);
  const SessionHistoryAction& record = undo().back();
  EXPECT_EQ(record.kind, static_cast<uint32_t>(SessionHistoryKind::TrackCellsRestore));
  EXPECT_EQ(record.oldTrackType, 1);
  EXPECT_EQ(record.newTrackType, 0);
  ASSERT_EQ(record.retainedCells.size(), 4u);
  EXPECT_NE(UsedLayersIn(record.retainedCells[0]).at(0)->midi, nullptr) << "the kept cells still hold the MIDI";
}

// A MIDI layer's playback bars are its own (here set apart from its original bars), an audio
// layer's follow from its original bars and region: the rendered layer spans the bars the MIDI
// layer played over, and a region switch to the value it has, or a switch and its undo, leave
// them as they were.
TEST_F(TrackContentCommandsTest, ConvertedLayerKeepsTheBarsItPlayedOverThroughRegionSwitches) {
  prepareMidiTrack();
  const Layer* midi = UsedLayersIn(&cell(1, 0)).at(0);
  run(Make<cmd::LayerSetPlaybackBars>([midi](auto& p) {
    p.trackId = 1;
    p.sceneIndex = 0;
    p.layerId = midi->Id;
    p.bars = 2.0;
  }));
  ASSERT_DOUBLE_EQ(midi->PlaybackBars.load(), 2.0);
  run(Make<cmd::ConvertMidiTrackToAudio>([](auto& p) { p.trackId = 1; }));
  const Layer* audio = UsedLayersIn(&cell(1, 0)).at(0);
  ASSERT_NE(audio->clip, nullptr);
  EXPECT_DOUBLE_EQ(audio->PlaybackBars.load(), 2.0);
  const auto regionSwitch = [&](bool enabled) {
    run(Make<cmd::LayerSetRegionEnabled>([&](auto& p) {
      p.trackId = 1;
      p.sceneIndex = 0;
      p.layerId = audio->Id;
      p.enabled = enabled;
    }));
  };
  const size_t steps = undo().size();
  regionSwitch(audio->UseSelection);
  EXPECT_DOUBLE_EQ(audio->PlaybackBars.load(), 2.0) << "a switch to the value it has";
  EXPECT_EQ(undo().size(), steps);
  regionSwitch(!audio->UseSelection);
  run(CoreCommand(cmd::SessionUndo{}));
  EXPECT_DOUBLE_EQ(audio->PlaybackBars.load(), 2.0) << "a switch and its undo";
}

// Records made before a conversion name the track's layers, also a deleted layer kept aside for
// its undo: undoing the conversion gives those very layers back, so the earlier edits undo too.
TEST_F(TrackContentCommandsTest, UndoingAConversionLetsTheEditsBeforeItUndo) {
  prepareMidiTrack();
  // The MIDI track's part of the fingerprint (the rendered clips stay in the pool for the redo).
  const auto midiTrack = [this] {
    const std::string print = rig.fingerprint();
    const size_t from = print.find("track 1 ");
    return print.substr(from, print.find("track 2 ") - from);
  };
  const std::string before = midiTrack();
  run(AddMidiLayer(1, 0, 1.0));
  const std::vector<Layer*> cell0 = UsedLayersIn(&cell(1, 0));
  ASSERT_EQ(cell0.size(), 2u);
  const int32_t added = cell0[1]->Id;
  const int32_t kept = UsedLayersIn(&cell(1, 2)).at(0)->Id;
  run(Make<cmd::LayerSetVolume>([kept](auto& p) {
    p.trackId = 1;
    p.sceneIndex = 2;
    p.layerId = kept;
    p.volume = 0.3f;
  }));
  run(Make<cmd::LayerDeleteBatch>([this, added](auto& p) {
    p.trackId = 1;
    p.sceneIndex = 0;
    p.layerId = added;
    p.sessionGeneration = rig.song().projectSessionGeneration.load();
  }));
  run(Make<cmd::ConvertMidiTrackToAudio>([](auto& p) { p.trackId = 1; }));
  ASSERT_EQ(undo().size(), 4u);
  for (int step = 0; step < 4; ++step) {
    const size_t depth = undo().size();
    run(CoreCommand(cmd::SessionUndo{}));
    ASSERT_EQ(undo().size(), depth - 1);
    ASSERT_EQ(rig.loop().history().redoStack().size(), static_cast<size_t>(step + 1)) << "undo " << step << " applied";
  }
  EXPECT_EQ(midiTrack(), before);
}

// The master clip named the MIDI material, which the conversion turns into new clips: it moves
// to them, and undoing the conversion gives it back.
TEST_F(TrackContentCommandsTest, ConversionMovesTheMasterClipToTheRenderedClipsAndUndoGivesItBack) {
  rig.song().create_AudioClip(std::vector<float>(200, 0.1f), 2, 100, 44100, -1);  // in the pool, unplayed
  prepareMidiTrack();
  MaterialEditMasterClipRepair(rig.core(), "test-setup");
  const int32_t before = rig.song().masterClipId;
  run(Make<cmd::ConvertMidiTrackToAudio>([](auto& p) { p.trackId = 1; }));
  const Layer* rendered = UsedLayersIn(&cell(1, 0)).at(0);
  ASSERT_NE(rendered->clip, nullptr);
  EXPECT_EQ(rig.song().masterClipId, rendered->clip->id);
  run(CoreCommand(cmd::SessionUndo{}));
  EXPECT_EQ(rig.song().masterClipId, before);
}

TEST_F(TrackContentCommandsTest, ConversionThatCannotBuildEveryClipLeavesTheMidiTrackAsItWas) {
  prepareMidiTrack();
  gClipsBuilt = 0;
  SetConvertedClipFactoryForTesting(&FailSecondClip);
  const std::string before = rig.fingerprint();
  const size_t pool = rig.song().clipPool.size();
  test::LogCapture log;
  run(Make<cmd::ConvertMidiTrackToAudio>([](auto& p) { p.trackId = 1; }));
  EXPECT_EQ(gClipsBuilt, 2);
  EXPECT_EQ(rig.fingerprint(), before);
  EXPECT_EQ(track(1).type.load(), 1);
  EXPECT_EQ(rig.song().clipPool.size(), pool);
  for (int32_t scene : {0, 2}) {
    const Layer* layer = UsedLayersIn(&cell(1, scene)).at(0);
    ASSERT_NE(layer->midi, nullptr);
    EXPECT_EQ(layer->midi->lengthSamples, 88200u) << "the render's tail is taken off again";
    EXPECT_EQ(layer->midi->events.size(), 2u);
  }
  EXPECT_TRUE(undo().empty());
  EXPECT_NE(log.Finish().find("ConvertMidiTrackToAudio failed trackId=1"), std::string::npos);
}

TEST_F(TrackContentCommandsTest, ConvertingATrackThatIsNotMidiOnlyRepublishesIt) {
  addAudioLayer(0, 0);
  const std::string before = rig.fingerprint();
  run(Make<cmd::ConvertMidiTrackToAudio>([](auto& p) { p.trackId = 0; }));
  EXPECT_EQ(rig.fingerprint(), before);
  EXPECT_TRUE(undo().empty());
  EXPECT_GE(Count<TrackState>(rig.takeEvents()), 1);
}

}  // namespace
}  // namespace tw
