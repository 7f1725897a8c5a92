/*
 * Checks the operations on whole scene rows, a row being the cells at one index across the tracks.
 * Deleting, clearing or moving a row must keep the tracks' current scenes, the scene names, the
 * chain and the song's current scene in step with it. Removed cells live on in a
 * SceneRemovalRecord, which can be restored, swapped with the live row, or cleared. Launch tests
 * read the requests that the fixture's hooks collect, while the last two tests use the song's own
 * queue and the command bus.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/scene_chain.h"
#include "session/song/scene_launch_hooks.h"
#include "records/scene_removal_record.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"
#include "session/session_test_util.h"

namespace tw {
namespace {

// Records what scene operations ask of the timed-action queue.
struct RecordedQueue {
  std::vector<SceneTimedActionRequest> queued;
  int clears = 0;
  int chainDeletes = 0;
};

class SongScenesTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetPreferencesForTesting();
    SceneLaunchHooks hooks;
    hooks.queueAction = [this](Song&, const SceneTimedActionRequest& r) { queue.queued.push_back(r); };
    // Empties the list as well as counting, so a test sees just the requests made since the last
    // clear.
    hooks.clearQueueForSceneLaunch = [this](Song&) {
      ++queue.clears;
      queue.queued.clear();
    };
    hooks.deleteSceneChainActions = [this](Song&) { ++queue.chainDeletes; };
    SetSceneLaunchHooks(hooks);
    song = std::make_unique<Song>();
    song->set_scene_count(4);
    song->refresh_scene_names();
    // Added after the scene count is set, so the tracks have a cell at each of the four indexes,
    // as row() needs. Ids equal positions, 0 to 2.
    for (int i = 0; i < 3; ++i) song->add_track(i, 0, 0, false);
  }
  void TearDown() override {
    // The hooks capture this fixture and must not outlive it.
    SetSceneLaunchHooks(SceneLaunchHooks{});
    ResetPreferencesForTesting();
  }
  // Returns the cell pointers themselves, so tests can tell the same cell from an equal one. The
  // index is not checked: a track with fewer cells would be read out of bounds.
  std::vector<Scene*> row(int index) {
    std::vector<Scene*> out;
    for (Track* t : song->tracks) out.push_back(t->scenes[static_cast<size_t>(index)]);
    return out;
  }
  std::vector<int> trackScenes() {
    std::vector<int> out;
    for (Track* t : song->tracks) out.push_back(t->currentSceneIndex);
    return out;
  }
  // Puts a two-bar audio layer into a cell.
  Layer* addAudioLayer(Track* t, int scene, double bars) {
    AudioClip* clip = song->create_AudioClip(std::vector<float>(200, 0.25f), 2, 100, 44100, -1);
    Layer* l = t->scenes[static_cast<size_t>(scene)]->add_layer_from_pool(clip->id);
    // The length follows the argument, whatever the clip's 100 frames would give. The volume set
    // next is a recognisable value for the copy test.
    l->PlaybackBars.store(bars);
    l->Volume = 0.3f;
    return l;
  }
  test::SessionTestFolder folder;
  RecordedQueue queue;
  std::unique_ptr<Song> song;
};

TEST(SceneIds, NormaliseAcceptsOnlyLowerCaseScPlusNumberInRange) {
  // Numbers run from 1 to the scene count, here 12, so "sc0" and "sc13" fail. Leading zeros are
  // dropped, and a number too long for an integer is rejected, not wrapped.
  struct Case {
    const char* id;
    bool ok;
    const char* normal;
  } cases[] = {{"sc007", true, "sc7"}, {"sc12", true, "sc12"}, {"sc1", true, "sc1"},   {"SC1", false, ""},
               {"sc", false, ""},      {"sc0", false, ""},     {"sc13", false, ""},    {"sc1a", false, ""},
               {"s1", false, ""},      {"sc99999999999999999999", false, ""}};
  for (const Case& c : cases) {
    // Preset so that a failing call can be seen to leave the output untouched.
    std::string out = "unchanged";
    EXPECT_EQ(TryNormalizeSceneId(c.id, 12, out), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(out, c.normal) << c.id;
    } else {
      EXPECT_EQ(out, "unchanged") << c.id;
      EXPECT_EQ(SceneIndexFromSceneId(c.id, 12), -1) << c.id;
    }
  }
  // With no scenes even "sc1" is out of range. The dereferenced unique_ptr supplies a string to
  // bind to, which lives until the end of the statement.
  EXPECT_FALSE(TryNormalizeSceneId("sc1", 0, *std::make_unique<std::string>()));
  // Ids count from one and indexes from zero, so "sc3" is index 2.
  EXPECT_EQ(SceneIndexFromSceneId("sc3", 12), 2);
  EXPECT_EQ(MakeDefaultSceneName(0), "sc1");
  EXPECT_EQ(MakeDefaultSceneName(-1), "");
}

TEST_F(SongScenesTest, NamesAreFilledAndKeptWithinTheCount) {
  EXPECT_EQ(song->SceneNames, (std::vector<std::string>{"Scene 1", "Scene 2", "Scene 3", "Scene 4"}));
  song->set_scene_name(1, "Verse");
  // An empty name is ignored, so "Verse" stays. Index 9 is past the four scenes: setting it does
  // nothing and reading it gives an empty text.
  song->set_scene_name(1, "");
  song->set_scene_name(9, "Nowhere");
  EXPECT_EQ(song->get_scene_name(1), "Verse");
  EXPECT_EQ(song->get_scene_name(9), "");
}

TEST_F(SongScenesTest, DeletingTheOnlySceneIsRefused) {
  Song single;
  single.set_scene_count(1);
  single.add_track(0, 0, 0, false);
  SceneRemovalRecord record;
  // A song keeps at least one scene, so the call fails and the track's single cell stays where it
  // is.
  EXPECT_FALSE(single.delete_scene(0, record));
  EXPECT_EQ(single.sceneCount, 1);
  EXPECT_EQ(single.tracks[0]->scenes.size(), 1u);
}

TEST_F(SongScenesTest, DeleteRemapsTracksCurrentSceneAndChainThenRestoreBringsEverythingBack) {
  // One track below the row to be deleted, one on it and one above it, to cover the three ways an
  // index can be remapped.
  song->tracks[0]->currentSceneIndex = 0;
  song->tracks[1]->currentSceneIndex = 2;
  song->tracks[2]->currentSceneIndex = 3;
  song->currentScene = 3;
  song->set_scene_name(2, "Bridge");
  song->set_scene_chain_ids({"sc1", "sc3", "sc2", "sc4"});
  song->set_scene_chain_cursor(1);
  // Pointers taken before the delete, to show later that the record holds these very cells and
  // that the restore puts them back.
  const std::vector<Scene*> deleted = row(2);
  const std::vector<std::string> namesBefore = song->SceneNames;

  SceneRemovalRecord record;
  ASSERT_TRUE(song->delete_scene(2, record));
  EXPECT_EQ(song->sceneCount, 3);
  EXPECT_EQ(song->sceneChainCycleBarsReference.size(), 3u);
  // Index 0 lies below row 2 and stays, 2 falls back to 1, and 3 moves down to 2.
  EXPECT_EQ(trackScenes(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(song->currentScene, 2);
  EXPECT_EQ(song->publishedCurrentScene.load(), 2);
  // sc3 named the deleted scene; sc4 moves down to sc3.
  EXPECT_EQ(song->get_scene_chain_ids(), (std::vector<std::string>{"sc1", "sc2", "sc3"}));
  EXPECT_EQ(song->SceneNames, (std::vector<std::string>{"Scene 1", "Scene 2", "Scene 4"}));
  // Cells above the gap must be renumbered, since a cell's id has to match its position.
  for (Track* t : song->tracks) {
    for (size_t i = 0; i < t->scenes.size(); ++i) EXPECT_EQ(t->scenes[i]->id, static_cast<int>(i));
  }
  EXPECT_EQ(record.removedScenes, deleted);

  ASSERT_TRUE(song->restore_removed_scene(record));
  EXPECT_EQ(song->sceneCount, 4);
  EXPECT_EQ(row(2), deleted);
  for (Track* t : song->tracks) {
    for (size_t i = 0; i < t->scenes.size(); ++i) EXPECT_EQ(t->scenes[i]->id, static_cast<int>(i));
  }
  // The values from before the delete return. Track 1 stood at 1 after it, which alone does not
  // tell whether it had been 1 or 2, so they have to come from the record.
  EXPECT_EQ(trackScenes(), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(song->currentScene, 3);
  EXPECT_EQ(song->SceneNames, namesBefore);
  EXPECT_EQ(song->get_scene_chain_ids(), (std::vector<std::string>{"sc1", "sc3", "sc2", "sc4"}));
  EXPECT_EQ(song->get_scene_chain_cursor(), 3);  // moved to the chain step of the current scene
  // The cells belong to the tracks again, so the record must not keep pointers to them, and index
  // -1 marks it as empty.
  EXPECT_TRUE(record.removedScenes.empty());
  EXPECT_EQ(record.sceneIndex, -1);
}

TEST_F(SongScenesTest, DeletingTheCurrentFirstSceneKeepsZero) {
  song->currentScene = 0;
  SceneRemovalRecord record;
  ASSERT_TRUE(song->delete_scene(0, record));
  // There is no lower scene to fall back to, so the index stays at 0 and now means the former
  // second scene.
  EXPECT_EQ(song->currentScene, 0);
  // The deleted row is not restored here, so the record still holding it is cleared.
  song->clear_scene_removal_record(record);
}

TEST_F(SongScenesTest, DeleteWithAMissingCellChangesNothing) {
  Track* shortTrack = song->tracks[1];
  // Leaves this track with three cells while the song counts four scenes.
  delete shortTrack->scenes.back();
  shortTrack->scenes.pop_back();
  SceneRemovalRecord record;
  // Track 0 comes before the short track and still keeps its four cells, so the check has to cover
  // the tracks before any of them is changed.
  EXPECT_FALSE(song->delete_scene(3, record));
  EXPECT_EQ(song->sceneCount, 4);
  EXPECT_EQ(song->tracks[0]->scenes.size(), 4u);
  EXPECT_TRUE(record.removedScenes.empty());
}

TEST_F(SongScenesTest, ClearPutsFreshCellsInAndASwapTradesThemForTheOldOnes) {
  Track* t = song->tracks[0];
  addAudioLayer(t, 1, 2.0);
  // The stop button is switched off to mark the old cell: a fresh one has it on, which tells the
  // two apart after the clear and after the swap.
  t->scenes[1]->set_stop_button_enabled(false);
  song->set_scene_chain_ids({"sc2", "sc1"});
  song->currentScene = 1;
  song->tracks[1]->currentSceneIndex = 1;
  const std::vector<Scene*> old = row(1);
  song->sceneChainCycleBarsReference[1] = 5;

  SceneRemovalRecord record;
  ASSERT_TRUE(song->clear_scene(1, record));
  EXPECT_EQ(song->sceneCount, 4);
  const std::vector<Scene*> fresh = row(1);
  for (size_t i = 0; i < song->tracks.size(); ++i) {
    // The clear puts new cells in place instead of emptying the old ones, because the record keeps
    // the old ones for the swap.
    EXPECT_NE(fresh[i], old[i]);
    EXPECT_EQ(fresh[i]->id, 1);
    EXPECT_EQ(fresh[i]->name, "Scene 2");
    EXPECT_EQ(fresh[i]->ownerTrack_, song->tracks[i]);
    EXPECT_TRUE(fresh[i]->StopButtonEnabled.load());
    for (Layer* l : fresh[i]->layers) EXPECT_TRUE(!l || l->slotFree);
  }
  // The stored cycle length of 5 described the old content, so it goes back to -1.
  EXPECT_EQ(song->sceneChainCycleBarsReference[1], -1);
  EXPECT_EQ(song->get_scene_chain_ids(), (std::vector<std::string>{"sc2", "sc1"}));

  // The session moves on; the swap gives it back the row, the chain and the current scenes as
  // the clear found them, and the record takes what the swap replaced.
  song->set_scene_chain_ids({"sc4"});
  song->currentScene = 3;
  song->tracks[1]->currentSceneIndex = 2;
  ASSERT_TRUE(song->swap_scene_slots(record));
  EXPECT_EQ(row(1), old);
  EXPECT_FALSE(t->scenes[1]->StopButtonEnabled.load());
  EXPECT_EQ(song->get_scene_chain_ids(), (std::vector<std::string>{"sc2", "sc1"}));
  EXPECT_EQ(song->currentScene, 1);
  EXPECT_EQ(song->publishedCurrentScene.load(), 1);
  // Track 1 returns from scene 2 to scene 1, where the clear found it; the other two were at 0
  // throughout.
  EXPECT_EQ(trackScenes(), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(record.sceneIndex, 1);
  EXPECT_EQ(record.removedScenes, fresh);
  // Chain, current scene and track scenes are those set just before the swap, which is what makes
  // a second swap its exact reverse.
  EXPECT_EQ(record.sceneChainIds, (std::vector<std::string>{"sc4"}));
  EXPECT_EQ(record.currentScene, 3);
  EXPECT_EQ(record.trackCurrentScenes, (std::vector<int32_t>{0, 2, 0}));

  // Swapped again, the record is back where it started.
  ASSERT_TRUE(song->swap_scene_slots(record));
  EXPECT_EQ(row(1), fresh);
  EXPECT_EQ(record.removedScenes, old);
  EXPECT_EQ(song->get_scene_chain_ids(), (std::vector<std::string>{"sc4"}));
  EXPECT_EQ(song->currentScene, 3);
  EXPECT_EQ(trackScenes(), (std::vector<int>{0, 2, 0}));
  song->clear_scene_removal_record(record);
}

TEST_F(SongScenesTest, ASwapThatDoesNotFitChangesNeitherTheSongNorTheRecord) {
  SceneRemovalRecord record;
  ASSERT_TRUE(song->clear_scene(2, record));
  const std::vector<Scene*> live = row(2);
  const std::vector<Scene*> kept = record.removedScenes;
  // Valid rows are 0 to 3, so 4 is the first index past the end.
  record.sceneIndex = 4;
  EXPECT_FALSE(song->swap_scene_slots(record)) << "a row past the end";
  record.sceneIndex = 2;
  record.removedScenes[1] = nullptr;
  EXPECT_FALSE(song->swap_scene_slots(record)) << "a cell missing from the record";
  // Put back so that the record holds its full row again; otherwise the track-count check below
  // would not be the one being tested, and the final clear would miss this cell.
  record.removedScenes[1] = kept[1];
  // The song now has four tracks against three cells in the record.
  song->add_track(3, 0, 0, false);
  EXPECT_FALSE(song->swap_scene_slots(record)) << "a track the record does not know";
  std::vector<Scene*> now = row(2);
  // Drops the new track's cell, so that the row can be compared with the three cells seen before.
  now.pop_back();
  EXPECT_EQ(now, live);
  EXPECT_EQ(record.removedScenes, kept);
  EXPECT_EQ(record.sceneIndex, 2);
  song->clear_scene_removal_record(record);
}

TEST_F(SongScenesTest, MoveRemapsTracksNamesChainAndCurrentScene) {
  song->tracks[0]->currentSceneIndex = 1;
  song->tracks[1]->currentSceneIndex = 0;
  song->tracks[2]->currentSceneIndex = 3;
  song->currentScene = 0;
  song->set_scene_name(0, "Intro");
  song->set_scene_chain_ids({"sc1", "sc2", "sc3", "sc4"});
  const std::vector<Scene*> moved = row(0);

  // Row 0 goes to index 2, and rows 1 and 2 each move down by one, while row 3 stays. Track
  // indexes 1, 0, 3 therefore become 0, 2, 3, and the chain "sc1", "sc2", "sc3", "sc4" becomes
  // "sc3", "sc1", "sc2", "sc4".
  song->move_scene(0, 2);
  EXPECT_EQ(trackScenes(), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(row(2), moved);
  EXPECT_EQ(song->SceneNames[2], "Intro");
  EXPECT_EQ(song->currentScene, 2);
  EXPECT_EQ(song->publishedCurrentScene.load(), 2);
  EXPECT_EQ(song->get_scene_chain_ids(), (std::vector<std::string>{"sc3", "sc1", "sc2", "sc4"}));
  EXPECT_EQ(song->get_scene_chain_cursor(), 0);  // the chain step naming the current scene

  song->move_scene(1, 1);  // refused: same index
  song->move_scene(0, 9);  // refused: out of range
  EXPECT_EQ(row(2), moved);
}

TEST_F(SongScenesTest, CopyRowCopiesLiveLayersWithTheirValues) {
  Track* t = song->tracks[0];
  Layer* source = addAudioLayer(t, 0, 2.0);
  source->Gain = 1.5f;
  source->Reverse = true;
  t->scenes[0]->set_stop_button_enabled(false);
  addAudioLayer(t, 1, 4.0);  // the target's old content goes

  {
    // The copy runs with the structure lock held by the caller.
    std::lock_guard lock(song->structureMutex);
    song->copy_scene_cells(0, 1);
  }
  std::vector<Layer*> live;
  for (Layer* l : t->scenes[1]->layers) {
    // A cell's layer list can contain null entries and free slots, so the live layers have to be
    // picked out before counting.
    if (l && !l->slotFree) live.push_back(l);
  }
  ASSERT_EQ(live.size(), 1u);
  Layer* copy = live[0];
  EXPECT_NE(copy, source);
  // The copy is a new layer that refers to the same clip; the audio itself is not duplicated.
  EXPECT_EQ(copy->clip, source->clip);
  EXPECT_DOUBLE_EQ(copy->PlaybackBars.load(), 2.0);
  EXPECT_FLOAT_EQ(copy->Gain, 1.5f);
  EXPECT_FLOAT_EQ(copy->Volume, 0.3f);
  EXPECT_TRUE(copy->Reverse);
  EXPECT_TRUE(copy->playing);
  // The name is built from the copy's own Id, not taken over from the source.
  EXPECT_EQ(copy->name, "Layer_" + std::to_string(copy->Id));
  EXPECT_EQ(copy->scene, t->scenes[1]);
  // Copying a layer sets the target's stop button.
  EXPECT_TRUE(t->scenes[1]->StopButtonEnabled.load());
  EXPECT_EQ(song->copy_layer_into_scene(nullptr, t->scenes[1], false), nullptr);
}

TEST_F(SongScenesTest, LaunchReplacesThePendingQueueAndQueuesTheSceneChange) {
  queue.queued.push_back(SceneTimedActionRequest{});  // something pending from before
  ASSERT_TRUE(song->fire_scene(2, false, false));
  // The launch clears the queue once, before it adds its own request; clearing afterwards would
  // lose the scene change.
  EXPECT_EQ(queue.clears, 1);
  ASSERT_EQ(queue.queued.size(), 1u);
  EXPECT_EQ(queue.queued[0].kind, SceneTimedActionKind::SceneChange);
  EXPECT_EQ(queue.queued[0].scene, 2);
  EXPECT_FALSE(song->fire_scene(-1, false, false));
}

TEST_F(SongScenesTest, RecordingTracksStopUnlessTheirTargetCellHasTheStopButtonOff) {
  Track* a = song->tracks[0];
  Track* b = song->tracks[1];
  a->isRecording.store(true);
  b->isRecording.store(true);
  // The button that counts is the one in the cell being launched, scene 2, so track 1 goes on
  // recording.
  b->scenes[2]->set_stop_button_enabled(false);
  song->play_scene(2, false);
  std::vector<int> stopped;
  for (const SceneTimedActionRequest& r : queue.queued) {
    if (r.kind == SceneTimedActionKind::StopRecording) stopped.push_back(r.trackId);
    // Neither track has continuous overdub on, so no restart may follow the stop.
    EXPECT_NE(r.kind, SceneTimedActionKind::StartRecording);
  }
  EXPECT_EQ(stopped, (std::vector<int>{a->id}));
}

TEST_F(SongScenesTest, RecordOnLaunchQueuesFireForArmedTracksOnly) {
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.startRecordingOnSceneLaunch = true;
  prefs.startRecordingOnSceneLaunchIfArmed = true;
  PublishPreferences(prefs);
  // Track 0 stays unarmed, and track 2 is armed but has the stop button off in the target cell, so
  // track 1 is the one left to fire.
  song->tracks[1]->set_armed(true);
  song->tracks[2]->set_armed(true);
  song->tracks[2]->scenes[3]->set_stop_button_enabled(false);
  ASSERT_TRUE(song->fire_scene(3, false, true));
  std::vector<int> fired;
  for (const SceneTimedActionRequest& r : queue.queued) {
    if (r.kind != SceneTimedActionKind::FireTrack) continue;
    fired.push_back(r.trackId);
    EXPECT_EQ(r.scene, 3);
    EXPECT_FALSE(r.recordIfUnarmed);
  }
  EXPECT_EQ(fired, (std::vector<int>{song->tracks[1]->id}));
}

TEST(SceneLaunchQueue, LaunchUsesTheSongsQueueByDefault) {
  ResetPreferencesForTesting();
  test::SessionTestFolder folder;
  Song song;
  song.set_scene_count(3);
  Track* t = song.add_track(0, 0, 0, false);
  // A start queued before the launch, which the launch has to drop.
  song.queue_timed_action(new TimedAction(TimedAction::StartPlaying, t->id, 1));
  t->isRecording.store(true);
  t->continuousOverdub = true;
  ASSERT_TRUE(song.fire_scene(2, false, false));
  std::vector<int> types;
  {
    // The action list is read directly, so its mutex is held while the types are copied out.
    std::lock_guard lock(song.timedActionMutex);
    for (const TimedAction* a : song.timedActions) types.push_back(a->type);
  }
  // The earlier start is gone; stop, scene change and overdub restart are queued in order.
  EXPECT_EQ(types, (std::vector<int>{TimedAction::StopRecording, TimedAction::SceneChange, TimedAction::StartRecording}));
  // Both start at values other than the expected ones, so the checks show that the call really
  // wrote them.
  int scene = -1;
  bool fromChain = true;
  EXPECT_TRUE(song.get_pending_scene_change(scene, fromChain));
  EXPECT_EQ(scene, 2);
  EXPECT_FALSE(fromChain);
  t->isRecording.store(false);
}

TEST(GlobalContinuousOverdub, TurnsOnForEveryRegularTrackThroughOneCommandThenOff) {
  ResetPreferencesForTesting();
  test::SessionTestFolder folder;
  CreateUiBuses();
  Song song;
  song.set_scene_count(2);
  Track* a = song.add_track(0, 0, 0, false);
  song.add_track(1, 0, 0, false);
  Track* rm = song.add_track(2, 0, 0, false);
  // Type 2 makes this a record monitor, which is why its id 2 is absent from the posted list.
  rm->set_type(2);
  a->continuousOverdub = true;
  // Collects the track lists of the overdub commands on the bus.
  auto drainOverdub = [] {
    std::vector<std::pair<std::vector<int32_t>, bool>> out;
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    CoreCommand c;
    while (bus && bus->tryPop(c)) {
      // The ids are copied out before the command is released on the next line. Other commands are
      // popped and released too, so the bus is empty afterwards.
      if (auto* p = c.getIf<cmd::TracksSetContinuousOverdub>()) out.emplace_back(*p->trackIds, p->enabled);
      ReleaseCoreCommand(c);
    }
    return out;
  };
  ASSERT_TRUE(song.toggle_global_continuous_overdub(false));
  auto posted = drainOverdub();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(posted[0].second);  // not all had it: on
  // The toggle just posts a command and nothing here carries it out, so the flags are set by hand
  // before the second call.
  for (Track* t : song.tracks) t->continuousOverdub = true;
  ASSERT_TRUE(song.toggle_global_continuous_overdub(false));
  posted = drainOverdub();
  ASSERT_EQ(posted.size(), 1u);
  // With the flag on for the regular tracks the same toggle now asks for off. One track without
  // it, as in the first call, is enough to ask for on.
  EXPECT_FALSE(posted[0].second);
  DestroyUiBuses();
  EXPECT_FALSE(song.toggle_global_continuous_overdub(false));  // no bus: refused
}

}  // namespace
}  // namespace tw
