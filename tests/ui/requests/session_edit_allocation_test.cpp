// Each session edit of the page, and its undo and its redo, as the core thread takes them: the
// pass that carries one frees nothing on the core's thread, and allocates only the state records
// it posts to the UI thread (the structure change, the history state with its labels and entries,
// a track's state with its channel lists, a cell's layer list), as many in a larger session as in
// a small one. What an edit adds is built by its request on the UI thread; what it removes, and
// what a record dropped from the history keeps, is freed by the reclaimer.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/loop/core_loop.h"
#include "queue/off_core_reclaimer.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/allocation_counter.h"
#include "ui/requests/request_rig.h"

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

int LastTrackId(Song& song) {
  std::lock_guard lock(song.structureMutex);
  return song.tracks.back()->id;
}

int LastScene(Song& song) {
  std::lock_guard lock(song.structureMutex);
  return song.sceneCount - 1;
}

// The most a pass posts for the UI thread: a structure change, a history state, two track states
// and two cells' layer lists, each a box with its lists and long texts.
constexpr int kPostedRecordAllocations = 16;

struct EditCase {
  const char* name;
  std::function<json(Song&)> request;
};

const EditCase kEdits[] = {
    {"addScene", [](Song&) { return json{{"type", "addScene"}}; }},
    {"deleteScene", [](Song& s) { return json{{"type", "deleteScene"}, {"sceneIndex", LastScene(s)}}; }},
    {"addTrack", [](Song&) { return json{{"type", "addTrack"}}; }},
    {"deleteTrack", [](Song& s) { return json{{"type", "deleteTrack"}, {"trackId", LastTrackId(s)}}; }},
    {"cellClear", [](Song&) { return json{{"type", "cellClear"}, {"trackId", 0}, {"sceneId", "sc1"}}; }},
    {"duplicateTrack", [](Song&) { return json{{"type", "duplicateTrack"}, {"trackId", 0}}; }},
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
  // Per session size, per round: the edit's, the undo's and the redo's allocations.
  std::vector<std::vector<int>> allocations;
  for (const auto [tracks, scenes] : {std::pair{2, 4}, std::pair{6, 12}}) {
    SCOPED_TRACE(std::to_string(tracks) + " tracks x " + std::to_string(scenes) + " scenes");
    test::RequestRig rig(tracks, scenes);
    // The core as the program publishes it: the clip pool is not purged while its history keeps
    // material.
    rig.showSong();
    Song& song = rig.core.song();
    // Material in the cell the cell clear empties and the duplicate copies, and a scene chain.
    {
      std::lock_guard lock(song.structureMutex);
      AudioClip* clip = song.create_AudioClip(std::vector<float>(4800, 0.25f), 1, 4800, 48000, -1);
      Layer* layer = song.get_scene(0, 0)->add_layer();
      layer->clip = clip;
      song.sceneChainIds = {"sc1", "sc2"};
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
  for (const auto [tracks, scenes] : {std::pair{2, 4}, std::pair{6, 12}}) {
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
    int refusals = 0;
    for (const UiEvent& event : rig.core.takeEvents()) {
      const InfoMessage* info = event.getIf<InfoMessage>();
      if (info && info->code == 1002) ++refusals;
    }
    EXPECT_EQ(refusals, 1);
    std::lock_guard lock(song.structureMutex);
    EXPECT_EQ(static_cast<int>(song.tracks.size()), c.tracksAfter);
    EXPECT_EQ(song.sceneCount, c.scenesAfter);
    for (Track* t : song.tracks) EXPECT_EQ(static_cast<int>(t->scenes.size()), song.sceneCount) << "track " << t->id;
    EXPECT_EQ(rig.core.loop().history().undoStack().size(), 1u) << "only the first edit is recorded";
  }
}

}  // namespace
}  // namespace tw
