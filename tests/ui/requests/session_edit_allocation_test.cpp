// Each session edit of the page, and its undo and its redo, as the core thread takes them: the
// pass that carries one frees nothing on the core's thread, and allocates only the state records
// it posts to the UI thread (the structure change, the history state with its labels and entries,
// a track's state with its channel lists, a cell's layer list, a plug-in chain), as many in a
// larger session as in a small one. What an edit adds is built by its request on the UI thread (a
// copied track's plug-ins included); what it removes, and what a record dropped from the history
// keeps, is freed by the reclaimer.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/commands/session_edit_kits.h"
#include "core/loop/core_loop.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "queue/off_core_reclaimer.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "core/commands/scene_cells.h"
#include "records/session_modes.h"
#include "support/allocation_counter.h"
#include "support/layer_material.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "ui/requests/request_rig.h"
#include "ui/requests/track_structure_requests.h"

namespace tw {
namespace {

using nlohmann::json;

struct Counted {
  int allocations = 0;
  int frees = 0;
};

// One pass of the core loop with its thread's allocations and frees counted; then what the pass
// let go of is reclaimed and what it published taken off the bus, uncounted, as the reclaimer's
// thread and the UI thread would.
Counted CountedPass(test::RequestRig& rig) {
  const int allocations = gCountedAllocations.load();
  const int frees = gCountedFrees.load();
  tCountAllocations = true;
  rig.core.loop().runPass();
  tCountAllocations = false;
  Counted counted{gCountedAllocations.load() - allocations, gCountedFrees.load() - frees};
  ReclaimRetiredObjects();
  rig.core.takeEvents();
  return counted;
}

// How many refused edits the core told the page of (information message 1002) since the last
// look at its events.
int RefusalsTold(test::RequestRig& rig) {
  int refusals = 0;
  for (const UiEvent& event : rig.core.takeEvents()) {
    const InfoMessage* info = event.getIf<InfoMessage>();
    if (info && info->code == 1002) ++refusals;
  }
  return refusals;
}

int LastTrackId(Song& song) {
  std::lock_guard lock(song.structureMutex);
  return song.tracks.back()->id;
}

int LastScene(Song& song) {
  std::lock_guard lock(song.structureMutex);
  return song.sceneCount - 1;
}

// A built-in delay in the track's slot, loaded at once (this thread counts as the UI thread) unless
// the slot holds it already, with a time away from its default.
void LoadDelayOnce(Song& song, int trackId, int slot) {
  Track* track = nullptr;
  {
    std::lock_guard lock(song.structureMutex);
    track = song.get_track_by_id(trackId);
  }
  PluginFactory* holder = track->plugin_slot_holder(slot);
  if (holder->hasPlugin()) return;
  track->loadVSTPluginUtf8("native:delay", slot);
  if (const std::shared_ptr<IPlugin> delay = holder->getPlugin()) delay->setNativeParameter(0, 0.75);
}

// The track `trackId` made a soloed MIDI track with a MIDI layer, once: its copy's cells get note
// tables, and the copy joins the solo.
void MakeSoloMidiOnce(Song& song, int trackId) {
  Track* track = nullptr;
  {
    std::lock_guard lock(song.structureMutex);
    track = song.get_track_by_id(trackId);
  }
  if (track->type.load() == TrackType::kMidi) return;
  track->set_type(TrackType::kMidi);
  track->set_is_solo(true);
  test::AddMidiLayer(song, trackId, 1, {MidiEvent{0x90, 60, 100, 10}, MidiEvent{0x80, 60, 0, 90}}, 100);
}

// The most a pass posts for the UI thread: a structure change, a history state, two track states
// and two cells' layer lists, each a box with its lists and long texts.
constexpr int kPostedRecordAllocations = 16;

constexpr const char* kLongSceneName = "The opening scene, named at length";

struct EditCase {
  const char* name;
  std::function<json(Song&)> request;
};

const EditCase kEdits[] = {
    {"addScene", [](Song&) { return json{{"type", "addScene"}}; }},
    {"deleteScene", [](Song& s) { return json{{"type", "deleteScene"}, {"sceneIndex", LastScene(s)}}; }},
    {"addTrack", [](Song&) { return json{{"type", "addTrack"}}; }},
    {"addMidiTrack", [](Song&) { return json{{"type", "addTrack"}, {"contentType", 1}}; }},
    {"deleteTrack", [](Song& s) { return json{{"type", "deleteTrack"}, {"trackId", LastTrackId(s)}}; }},
    {"cellClear", [](Song&) { return json{{"type", "cellClear"}, {"trackId", 0}, {"sceneId", "sc1"}}; }},
    {"duplicateTrack", [](Song&) { return json{{"type", "duplicateTrack"}, {"trackId", 0}}; }},
    {"duplicateSoloMidiTrack",
     [](Song& s) {
       MakeSoloMidiOnce(s, 0);
       return json{{"type", "duplicateTrack"}, {"trackId", 0}};
     }},
    {"duplicateTrackWithPlugins",
     [](Song& s) {
       LoadDelayOnce(s, 0, 0);
       LoadDelayOnce(s, 0, 3);
       return json{{"type", "duplicateTrack"}, {"trackId", 0}};
     }},
    {"copySceneAppend",
     [](Song& s) { return json{{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", LastScene(s) + 1}}; }},
    {"copySceneInsert", [](Song&) { return json{{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 0}}; }},
    {"copySceneOverwrite",
     [](Song&) { return json{{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 1}, {"overwrite", true}}; }},
};

class SessionEditAllocationTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(SessionEditAllocationTest, TheEditItsUndoAndItsRedoAllocateAndFreeNothingOnTheCoreThread) {
  // The counter is live: an allocation and a free of this thread are counted.
  {
    const Counted before{gCountedAllocations.load(), gCountedFrees.load()};
    tCountAllocations = true;
    delete new int(1);
    tCountAllocations = false;
    ASSERT_EQ(gCountedAllocations.load() - before.allocations, 1);
    ASSERT_EQ(gCountedFrees.load() - before.frees, 1);
  }
  const EditCase& edit = GetParam();
  // The state files a copy's plug-ins pass through go to a private folder of the test's own.
  test::ScopedTempDir runtimeDir;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeDir.path().string());
  // Per session size, per round: the edit's, the undo's and the redo's allocations.
  std::vector<std::vector<int>> allocations;
  for (const auto& [tracks, scenes] : {std::pair{2, 4}, std::pair{6, 12}}) {
    SCOPED_TRACE(std::to_string(tracks) + " tracks x " + std::to_string(scenes) + " scenes");
    test::RequestRig rig(tracks, scenes);
    // The core as the program publishes it: the clip pool is not purged while its history keeps
    // material.
    rig.showSong();
    Song& song = rig.core.song();
    // Material in the cell the cell clear empties and the duplicate and the scene copies copy, a
    // scene chain, and a name longer than a string holds in place, which a copy's name and a move
    // carry.
    {
      std::lock_guard lock(song.structureMutex);
      AudioClip* clip = song.create_AudioClip(std::vector<float>(4800, 0.25f), 1, 4800, 48000, -1);
      Layer* layer = song.get_scene(0, 0)->add_layer();
      layer->clip = clip;
      song.sceneChainIds = {"sc1", "sc2"};
      song.SceneNames[0] = kLongSceneName;
    }
    rig.core.runPasses(2);
    rig.core.takeEvents();
    // Twice round: the second round finds the first one's record on the redo stack, as an edit
    // made after an undo does.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(rig.reply(edit.request(song)).value("ok", false)) << edit.name;
      const Counted made = CountedPass(rig);
      ASSERT_TRUE(rig.reply(json{{"type", "sessionUndo"}}).value("ok", false));
      const Counted undone = CountedPass(rig);
      ASSERT_TRUE(rig.reply(json{{"type", "sessionRedo"}}).value("ok", false));
      const Counted redone = CountedPass(rig);
      ASSERT_TRUE(rig.reply(json{{"type", "sessionUndo"}}).value("ok", false));
      CountedPass(rig);
      std::printf("[ COUNT    ] %-15s %dx%d round %d: edit %d/%d, undo %d/%d, redo %d/%d (allocations/frees)\n",
                  edit.name, tracks, scenes, round, made.allocations, made.frees, undone.allocations, undone.frees,
                  redone.allocations, redone.frees);
      EXPECT_EQ(made.frees, 0) << edit.name;
      EXPECT_EQ(undone.frees, 0) << edit.name << " undo";
      EXPECT_EQ(redone.frees, 0) << edit.name << " redo";
      for (const Counted& c : {made, undone, redone}) EXPECT_LE(c.allocations, kPostedRecordAllocations) << edit.name;
      allocations.push_back({made.allocations, undone.allocations, redone.allocations});
      // A track an edit takes out is kept by its record at once: the song's list of removed
      // tracks, which would have to grow on the core, is never used.
      EXPECT_EQ(song.removedTracks.capacity(), 0u) << edit.name;
    }
  }
  // Whatever the session's size: the larger session's rounds allocate as the small one's did.
  ASSERT_EQ(allocations.size(), 4u);
  EXPECT_EQ(allocations[2], allocations[0]) << edit.name << ", first round";
  EXPECT_EQ(allocations[3], allocations[1]) << edit.name << ", second round";
}

// The page's full refresh that a structure change brings (run here as the pump runs it on the UI
// thread) and every core pass until the core has taken what the refresh asked of it: the cells'
// layer lists and the tracks' states are built on the UI thread, so the core allocates for it
// as much in a larger session as in a small one (the master, PFL and metronome states it is
// asked for while their caches are empty), and frees nothing.
TEST_P(SessionEditAllocationTest, TheRefreshAfterTheEditItsUndoAndItsRedoCostsTheCoreNoMoreInALargerSession) {
  const EditCase& edit = GetParam();
  std::vector<std::vector<int>> allocations;
  for (const auto& [tracks, scenes] : {std::pair{2, 4}, std::pair{6, 12}}) {
    SCOPED_TRACE(std::to_string(tracks) + " tracks x " + std::to_string(scenes) + " scenes");
    test::RequestRig rig(tracks, scenes);
    rig.showSong();
    Song& song = rig.core.song();
    {
      std::lock_guard lock(song.structureMutex);
      AudioClip* clip = song.create_AudioClip(std::vector<float>(4800, 0.25f), 1, 4800, 48000, -1);
      for (Track* track : song.tracks) {
        for (Scene* cell : track->scenes) {
          Layer* layer = cell->add_layer();
          layer->clip = clip;
        }
      }
    }
    rig.core.runPasses(2);
    rig.core.takeEvents();
    std::vector<int> round;
    for (const json& request : {edit.request(song), json{{"type", "sessionUndo"}}, json{{"type", "sessionRedo"}}}) {
      SCOPED_TRACE(request.dump());
      ASSERT_TRUE(rig.reply(request).value("ok", false));
      CountedPass(rig);
      SendMainShellSessionInitAndRefreshSpa(rig.view.get(), &song);
      rig.finishRefresh();
      Counted refresh;
      for (int pass = 0; pass < 8 && rig.core.queuedCommands() != 0; ++pass) {
        const Counted counted = CountedPass(rig);
        refresh.allocations += counted.allocations;
        refresh.frees += counted.frees;
      }
      EXPECT_EQ(rig.core.queuedCommands(), 0u);
      EXPECT_TRUE(rig.core.core().pendingSceneLayersDirty.empty());
      EXPECT_TRUE(rig.core.core().pendingTrackStateDirty.empty());
      EXPECT_EQ(refresh.frees, 0) << edit.name;
      round.push_back(refresh.allocations);
    }
    std::printf("[ COUNT    ] %-15s %dx%d refresh after edit %d, undo %d, redo %d (core allocations)\n", edit.name,
                tracks, scenes, round[0], round[1], round[2]);
    allocations.push_back(round);
  }
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[1], allocations[0]) << edit.name;
}

INSTANTIATE_TEST_SUITE_P(EveryEdit, SessionEditAllocationTest, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// An edit whose request built its parts for a session that another edit, queued before it, has
// changed by the time the core takes it: the core links nothing of it (and builds nothing in its
// place), the session keeps the first edit alone, and the page is told with an information
// message. The first request of each pair changes what the second one's parts were built for.
TEST(SessionEditKitTest, AnEditBuiltForAnEarlierSessionIsRefusedAndChangesNothing) {
  struct Case {
    const char* what;
    json first;
    json second;
    int tracksAfter;
    int scenesAfter;
  } cases[] = {
      {"a scene for tracks of which one more came first", {{"type", "addTrack"}}, {{"type", "addScene"}}, 3, 4},
      {"a track for scenes of which one more came first", {{"type", "addScene"}}, {{"type", "addTrack"}}, 2, 5},
      {"a copy for scenes of which one more came first", {{"type", "addScene"}},
       {{"type", "duplicateTrack"}, {"trackId", 0}}, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::RequestRig rig(2, 4);
    rig.showSong();
    Song& song = rig.core.song();
    ASSERT_TRUE(rig.reply(c.first).value("ok", false));
    ASSERT_TRUE(rig.reply(c.second).value("ok", false)) << "the page is answered when the request is queued";
    rig.core.runPasses(1);
    const int refusals = RefusalsTold(rig);
    EXPECT_EQ(refusals, 1);
    std::lock_guard lock(song.structureMutex);
    EXPECT_EQ(static_cast<int>(song.tracks.size()), c.tracksAfter);
    EXPECT_EQ(song.sceneCount, c.scenesAfter);
    for (Track* t : song.tracks) EXPECT_EQ(static_cast<int>(t->scenes.size()), song.sceneCount) << "track " << t->id;
    EXPECT_EQ(rig.core.loop().history().undoStack().size(), 1u) << "only the first edit is recorded";
  }
}

// An overwrite copy's core pass puts the cells its request built in the row's place and keeps the
// replaced ones for its undo; its undo and its redo trade the record's cells for the row's. None of
// the three passes frees anything on the core's thread, and each allocates only the records it
// posts, as many in a larger session as in a small one. Material stands in both rows.
TEST(SessionEditKitTest, AnOverwriteCopyAllocatesAsMuchInALargerSessionAndFreesNothingOnTheCoreThread) {
  std::vector<std::vector<int>> allocations;
  for (const auto& [tracks, scenes] : {std::pair{2, 4}, std::pair{6, 12}}) {
    SCOPED_TRACE(std::to_string(tracks) + " tracks x " + std::to_string(scenes) + " scenes");
    test::RequestRig rig(tracks, scenes);
    rig.showSong();
    Song& song = rig.core.song();
    // Material in the source row and in the row that is overwritten.
    std::vector<Scene*> overwritten;
    {
      std::lock_guard lock(song.structureMutex);
      for (int scene : {0, 1}) {
        AudioClip* clip = song.create_AudioClip(std::vector<float>(4800, 0.25f), 1, 4800, 48000, -1);
        song.get_scene(0, scene)->add_layer()->clip = clip;
      }
      song.SceneNames[1] = kLongSceneName;
      for (Track* t : song.tracks) overwritten.push_back(t->scenes[1]);
    }
    const auto row = [&song] {
      std::lock_guard lock(song.structureMutex);
      std::vector<Scene*> cells;
      for (Track* t : song.tracks) cells.push_back(t->scenes[1]);
      return cells;
    };
    rig.core.runPasses(2);
    rig.core.takeEvents();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(rig.reply(json{{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 1}, {"overwrite", true}})
                      .value("ok", false));
      const Counted made = CountedPass(rig);
      const std::vector<Scene*> copied = row();
      {
        std::lock_guard lock(song.structureMutex);
        ASSERT_EQ(rig.core.loop().history().undoStack().size(), 1u) << "the copy was made";
        EXPECT_EQ(song.SceneNames[1], kLongSceneName) << "an overwrite keeps the row's name";
      }
      ASSERT_TRUE(rig.reply(json{{"type", "sessionUndo"}}).value("ok", false));
      const Counted undone = CountedPass(rig);
      EXPECT_EQ(row(), overwritten) << "the undo brings back the row's own cells";
      ASSERT_TRUE(rig.reply(json{{"type", "sessionRedo"}}).value("ok", false));
      const Counted redone = CountedPass(rig);
      EXPECT_EQ(row(), copied) << "the redo brings back the copy's cells";
      ASSERT_TRUE(rig.reply(json{{"type", "sessionUndo"}}).value("ok", false));
      CountedPass(rig);
      std::printf("[ COUNT    ] copySceneOverwrite %dx%d round %d: edit %d/%d, undo %d/%d, redo %d/%d "
                  "(allocations/frees)\n",
                  tracks, scenes, round, made.allocations, made.frees, undone.allocations, undone.frees,
                  redone.allocations, redone.frees);
      for (const Counted& c : {made, undone, redone}) {
        EXPECT_EQ(c.frees, 0);
        EXPECT_LE(c.allocations, kPostedRecordAllocations);
      }
      allocations.push_back({made.allocations, undone.allocations, redone.allocations});
    }
  }
  ASSERT_EQ(allocations.size(), 4u);
  EXPECT_EQ(allocations[2], allocations[0]);
  EXPECT_EQ(allocations[3], allocations[1]);
}

// The rig whose first track the build seam deletes; set by the test that installs the seam.
test::RequestRig* gRigOfTheSeam = nullptr;

// Runs once, between a builder's read under the structure lock and its build outside it: the
// first track is deleted as the page deletes it, the delete's record leaves the history and the
// reclaimer frees the track it kept.
void DeleteAndFreeTheFirstTrack() {
  SetSessionEditKitBuildSeamForTesting(nullptr);
  test::RequestRig& rig = *gRigOfTheSeam;
  ExecuteDeleteTrackRequest(rig.view.get(), json{{"trackId", 0}});
  rig.core.loop().runPass();
  ASSERT_EQ(rig.core.loop().history().undoStack().size(), 1u) << "the delete was made";
  rig.core.loop().history().undoStack().pop_back();
  ReclaimRetiredObjects();
}

// A track deleted and freed while an edit's parts are built for it (after the builder read the
// tracks under the structure lock, before it built their cells outside it) is never read by the
// build, which works from what it read (the sanitizer build finds any read of the freed track).
// The core links a new row for the tracks that are left (the freed track's cell goes with the
// kit), and refuses the parts that needed the freed track, telling the page: the session keeps
// the delete alone.
TEST(SessionEditKitTest, ATrackFreedWhileAnEditIsBuiltForItIsNeverRead) {
  struct Case {
    const char* what;
    json request;
    const char* refusal;  // null: linked
  } cases[] = {
      {"a new row", {{"type", "addScene"}}, nullptr},
      {"an inserted copy", {{"type", "copyScene"}, {"fromIndex", 1}, {"toIndex", 4}}, "edit=copyScene reason=tracks-changed"},
      {"an overwrite copy", {{"type", "copyScene"}, {"fromIndex", 1}, {"toIndex", 2}, {"overwrite", true}},
       "edit=copyScene reason=tracks-changed"},
      {"a cleared cell", {{"type", "cellClear"}, {"trackId", 0}, {"sceneId", "sc2"}}, "edit=cellClear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::RequestRig rig(2, 4);
    rig.showSong();
    Song& song = rig.core.song();
    {
      // Material in the row the copies take, on both tracks.
      std::lock_guard lock(song.structureMutex);
      for (Track* t : song.tracks) {
        AudioClip* clip = song.create_AudioClip(std::vector<float>(4800, 0.25f), 1, 4800, 48000, -1);
        t->scenes[1]->add_layer()->clip = clip;
      }
    }
    rig.core.runPasses(2);
    rig.core.takeEvents();
    gRigOfTheSeam = &rig;
    SetSessionEditKitBuildSeamForTesting(&DeleteAndFreeTheFirstTrack);
    test::LogCapture log;
    ASSERT_TRUE(rig.reply(c.request).value("ok", false)) << "the page is answered when the request is queued";
    SetSessionEditKitBuildSeamForTesting(nullptr);
    gRigOfTheSeam = nullptr;
    rig.core.runPasses(1);
    const std::string text = log.Finish();
    const int refusals = RefusalsTold(rig);
    EXPECT_EQ(refusals, c.refusal ? 1 : 0);
    if (c.refusal) {
      EXPECT_NE(text.find(std::string("SessionEditRefused ") + c.refusal), std::string::npos) << text;
    }
    EXPECT_EQ(rig.core.loop().history().undoStack().size(), c.refusal ? 0u : 1u);
    const int scenes = c.refusal ? 4 : 5;
    std::lock_guard lock(song.structureMutex);
    ASSERT_EQ(song.tracks.size(), 1u);
    EXPECT_EQ(song.sceneCount, scenes);
    EXPECT_EQ(song.tracks[0]->scenes.size(), static_cast<size_t>(scenes));
    EXPECT_EQ(CollectUsedLayers(song.tracks[0]->scenes[1]).size(), 1u);
    EXPECT_TRUE(CollectUsedLayers(song.tracks[0]->scenes[2]).empty());
  }
}

// A copy is built from the row as the page asked for it; an edit queued before it may have changed
// that row by the time the core takes the copy. The core links the copy when neither its tracks
// nor what it copied changed (whole rows added, copied or renamed elsewhere, a track's mixer), and
// otherwise refuses it: it links nothing, tells the page and frees nothing on its own thread.
TEST(SessionEditKitTest, ACopyQueuedBehindAnotherEditIsLinkedUnlessWhatItCopiedChanged) {
  struct Case {
    const char* what;
    json first;                         // null: `change` instead
    std::function<void(Song&)> change;  // made after the copy was built, as the block render would
    int firstAddsScenes;
    const char* refusal;     // null: the copy is linked
    bool firstFreesNothing;  // the first edit's pass frees nothing on the core
  };
  const auto fadeOut = [](Song& song) {
    // As the block render lets go of a layer whose feedback died away: no edit.
    std::lock_guard lock(song.structureMutex);
    Layer* layer = CollectUsedLayers(song.get_scene(0, 1)).front();
    layer->playing = false;
    layer->slotFree = true;
    layer->clip = nullptr;
  };
  const Case cases[] = {
      {"a scene added first", {{"type", "addScene"}}, nullptr, 1, nullptr, true},
      {"another copy first", {{"type", "copyScene"}, {"fromIndex", 0}, {"toIndex", 4}}, nullptr, 1, nullptr, true},
      {"another row renamed first", {{"type", "setSceneName"}, {"sceneId", "sc4"}, {"name", "Bridge"}}, nullptr, 0,
       nullptr, false},
      {"a track's volume set first", {{"type", "setTrackVolume"}, {"trackId", 1}, {"value", 0.5}}, nullptr, 0, nullptr,
       false},
      {"a track added first", {{"type", "addTrack"}}, nullptr, 0, "tracks-changed", true},
      {"a row before the source deleted first", {{"type", "deleteScene"}, {"sceneIndex", 0}}, nullptr, -1,
       "source-row-changed", true},
      {"the source row renamed first", {{"type", "setSceneName"}, {"sceneId", "sc2"}, {"name", "Verse"}}, nullptr, 0,
       "row-renamed", false},
      {"a layer of the source row edited first",
       {{"type", "layer:setParam"}, {"trackId", "0"}, {"sceneId", "sc2"}, {"layerId", "0"}, {"param", "volume"},
        {"value", 0.3}},
       nullptr, 0, "cells-edited", false},
      {"the source's layer faded out", nullptr, fadeOut, 0, "source-row-changed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::RequestRig rig(2, 4);
    rig.showSong();
    Song& song = rig.core.song();
    AudioClip* clip = nullptr;
    {
      std::lock_guard lock(song.structureMutex);
      clip = song.create_AudioClip(std::vector<float>(4800, 0.25f), 1, 4800, 48000, -1);
      Layer* layer = song.get_scene(0, 1)->add_layer();
      layer->clip = clip;
      layer->playing = true;
    }
    rig.core.runPasses(2);
    rig.core.takeEvents();
    const size_t undoBefore = rig.core.loop().history().undoStack().size();
    if (!c.first.is_null()) {
      ASSERT_TRUE(rig.reply(c.first).value("ok", false));
    }
    // Row 1 into a new row after it, as the page saw the session.
    ASSERT_TRUE(rig.reply(json{{"type", "copyScene"}, {"fromIndex", 1}, {"toIndex", 2}}).value("ok", false));
    if (c.change) c.change(song);
    test::LogCapture log;
    const int freesBefore = gCountedFrees.load();
    tCountAllocations = true;
    rig.core.loop().runPass();
    tCountAllocations = false;
    const int frees = gCountedFrees.load() - freesBefore;
    ReclaimRetiredObjects();
    const std::string text = log.Finish();
    const int refusals = RefusalsTold(rig);
    const size_t records = undoBefore + (c.first.is_null() ? 0 : 1) + (c.refusal ? 0 : 1);
    EXPECT_EQ(rig.core.loop().history().undoStack().size(), records);
    if (c.firstFreesNothing) {
      EXPECT_EQ(frees, 0) << "nothing is freed on the core";
    }
    std::lock_guard lock(song.structureMutex);
    for (Track* t : song.tracks) EXPECT_EQ(static_cast<int>(t->scenes.size()), song.sceneCount) << "track " << t->id;
    if (c.refusal) {
      EXPECT_EQ(refusals, 1);
      EXPECT_NE(text.find(std::string("SessionEditRefused edit=copyScene reason=") + c.refusal), std::string::npos);
      EXPECT_EQ(song.sceneCount, 4 + c.firstAddsScenes);
      continue;
    }
    EXPECT_EQ(refusals, 0);
    ASSERT_EQ(song.sceneCount, 4 + c.firstAddsScenes + 1);
    // The copy came in at row 2 with the source's layer.
    const std::vector<Layer*> copied = CollectUsedLayers(song.get_scene(0, 2));
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0]->clip, clip);
    EXPECT_EQ(song.SceneNames[2], "Scene 2 copy");
  }
}

// Requests sent in one turn of the page, all posted before the core takes any: each builds its
// parts for the session as the page saw it, and the core applies them in the order sent. An edit
// refuses the parts built before it only where it changed what they read: the cells of the
// spread's or the copied track's own track, or those of the copied row. Spreads of three tracks,
// copies of two tracks, a track's copy behind another track's spread, and a row's copy behind a
// spread of a track whose take is in that row (the spread writes every other row) all apply; a
// spread behind an edit of its own track's layer is refused, and the page told once.
TEST(SessionEditKitTest, EditsOfOtherTracksOrRowsSentInOneTurnAllApply) {
  struct Case {
    const char* what;
    std::vector<json> requests;
    const char* refusal;  // null: every request applies
    int tracksAfter;
    int scenesAfter;
  };
  const auto spread = [](int track) { return json{{"type", "spreadLastLayer"}, {"trackId", track}}; };
  const auto duplicate = [](int track) { return json{{"type", "duplicateTrack"}, {"trackId", track}}; };
  const Case cases[] = {
      {"three tracks' spreads", {spread(0), spread(1), spread(2)}, nullptr, 3, 4},
      // The later request names a track the earlier one's copy does not renumber.
      {"two tracks' copies", {duplicate(2), duplicate(0)}, nullptr, 5, 4},
      {"a track's copy behind another track's spread", {spread(2), duplicate(0)}, nullptr, 4, 4},
      {"a row's copy behind a spread writing the other rows",
       {spread(1), {{"type", "copyScene"}, {"fromIndex", 1}, {"toIndex", 2}}},
       nullptr, 3, 5},
      {"a spread behind an edit of its track's layer",
       {{{"type", "layer:setParam"}, {"trackId", "0"}, {"sceneId", "sc2"}, {"layerId", "0"}, {"param", "volume"},
         {"value", 0.3}},
        spread(0)},
       "edit=spreadLastLayer reason=cells-edited", 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::RequestRig rig(3, 4);
    rig.showSong();
    Song& song = rig.core.song();
    // Each track's last take is in row 1: its spread fills rows 0, 2 and 3.
    for (int track = 0; track < 3; ++track) {
      Layer* take = test::AddAudioLayer(song, track, 1, 4800);
      ASSERT_NE(take, nullptr);
      std::lock_guard lock(song.structureMutex);
      Track* t = song.get_track_by_id(track);
      t->lastRecordedSceneId = 1;
      t->lastRecordedLayer = take->Id;
    }
    rig.core.runPasses(2);
    rig.core.takeEvents();
    for (const json& request : c.requests) {
      ASSERT_TRUE(rig.reply(request).value("ok", false)) << request.dump();
    }
    test::LogCapture log;
    rig.core.runPasses(1);
    ReclaimRetiredObjects();
    const std::string text = log.Finish();
    const int refusals = RefusalsTold(rig);
    const size_t refused = c.refusal ? 1 : 0;
    EXPECT_EQ(refusals, static_cast<int>(refused));
    if (c.refusal) {
      EXPECT_NE(text.find(std::string("SessionEditRefused ") + c.refusal), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("SessionEditRefused"), std::string::npos) << text;
    }
    EXPECT_EQ(rig.core.loop().history().undoStack().size(), c.requests.size() - refused);
    std::lock_guard lock(song.structureMutex);
    EXPECT_EQ(static_cast<int>(song.tracks.size()), c.tracksAfter);
    EXPECT_EQ(song.sceneCount, c.scenesAfter);
    for (Track* t : song.tracks) EXPECT_EQ(static_cast<int>(t->scenes.size()), song.sceneCount) << "track " << t->id;
  }
}

}  // namespace
}  // namespace tw
