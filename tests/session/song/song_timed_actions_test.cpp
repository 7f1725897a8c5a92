/*
 * Checks what happens to a timed action from its creation in a fixed store of records to the
 * moment a pass over the song's queue runs or deletes it. Tests build a small rig, hand records to
 * queue_timed_action, call drain_timed_actions by hand, and then read the tracks, layers and queue
 * counts the pass left behind. Two tests pass their own list straight to
 * process_timed_queue_actions_. A queued record belongs to the song, so tests delete just the
 * records they kept to themselves. The store is shared by all tests in the process, so a record
 * leaked by one can make a later slot count fail.
 */
#include "session/song/timed_action.h"
#include "session/song/timed_action_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/preferences.h"
#include "engine/metro.h"
#include "session/launch_rig.h"
#include "midimap_model/midi_control_message.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

using test::LaunchRig;

TEST(TimedActionTest, ConstructorsTakeTheDefaults) {
  TimedAction a(TimedAction::StopRecording, 4, 2, false);
  EXPECT_EQ(a.trackId, 4);
  EXPECT_EQ(a.scene, 2);
  EXPECT_FALSE(a.stopAnyScene);
  TimedAction b(TimedAction::StartRecording, 4, 2);
  EXPECT_TRUE(b.stopAnyScene);
  EXPECT_FALSE(b.prearmed);
  // Scene 0 is a real prearm target in the tests below, so "none" has to be -1 here.
  EXPECT_EQ(b.prearmScene, -1);
  EXPECT_EQ(b.prearmMode, 0);
  EXPECT_EQ(b.prearmLayerId, -1);
  // With two arguments the second number is the scene and not the track: 7 ends up in scene, and
  // trackId stays 0.
  TimedAction c(TimedAction::SceneChange, 7);
  EXPECT_EQ(c.trackId, 0);
  EXPECT_EQ(c.scene, 7);
  EXPECT_TRUE(c.stopAnyScene);
}

// Every record comes from the store made ahead; with all of it taken a new record is refused
// (null, counted) rather than allocated, and a record given back is the first one handed out.
TEST(TimedActionTest, StoreRefusesRatherThanAllocatesWhenFull) {
  // The loop below takes exactly kPoolSlots records, so a single one still held from an earlier
  // test would make its last allocation come back null.
  ASSERT_EQ(TimedAction::pool_slots_in_use(), 0);
  std::vector<TimedAction*> taken;
  for (int i = 0; i < TimedAction::kPoolSlots; ++i) taken.push_back(new TimedAction(TimedAction::StartPlaying, i, 0));
  for (const TimedAction* a : taken) ASSERT_TRUE(TimedAction::is_pool_address(a));
  EXPECT_EQ(TimedAction::pool_slots_in_use(), TimedAction::kPoolSlots);
  // Each record got its loop index as track id, so the last one must still read kPoolSlots - 1
  // once the store is full.
  EXPECT_EQ(taken.back()->trackId, TimedAction::kPoolSlots - 1);
  // The refusal count runs on for the life of the process, so the test compares with the value
  // before the attempt and not with a fixed number.
  const uint64_t refused = TimedAction::refused_count();
  EXPECT_EQ(new TimedAction(TimedAction::StartPlaying, 1, 0), nullptr);
  EXPECT_EQ(TimedAction::refused_count(), refused + 1);
  delete taken[10];
  EXPECT_EQ(TimedAction::pool_slots_in_use(), TimedAction::kPoolSlots - 1);
  TimedAction* again = new TimedAction(TimedAction::StopPlaying, 99, 0);
  EXPECT_EQ(again, taken[10]) << "the freed record is the first free one";
  EXPECT_EQ(again->trackId, 99);
  // The expectation above does not end the test on failure. Storing the new pointer makes the loop
  // below free the record that is really held, even if it came from another slot, and not delete
  // the old one twice.
  taken[10] = again;
  for (TimedAction* a : taken) delete a;
  EXPECT_EQ(TimedAction::pool_slots_in_use(), 0);
}

// A launch the full store refuses leaves no trigger on the track: nothing would ever clear it.
TEST(TimedActionTest, ALaunchTheFullStoreRefusesShowsNoTrigger) {
  LaunchRig rig(1, 1);
  rig.add_material();
  Track* t = rig.track();
  rig.start_transport();
  // Starting the transport sets the cell's material playing. The track is stopped again so that
  // fire has a start to ask for.
  t->force_stop(true);
  // These records are never queued. They are held here just to keep the store full while the track
  // is fired, so the test has to free them itself.
  std::vector<TimedAction*> filler;
  while (TimedAction* a = new TimedAction(TimedAction::StopPlaying, 99, 0)) filler.push_back(a);
  t->fire(false);
  EXPECT_FALSE(t->isTriggeredForPlaying);
  EXPECT_EQ(rig.queued(), 0u);
  for (TimedAction* a : filler) delete a;
  // The same call on the same track now succeeds, which shows that the full store alone held back
  // the trigger and the queued start.
  t->fire(false);
  EXPECT_TRUE(t->isTriggeredForPlaying);
  EXPECT_EQ(rig.queued(TimedAction::StartPlaying, t->id), 1u);
}

TEST(SongTimedActionsTest, ActionForAMissingTrackIsDeletedWithoutEffect) {
  LaunchRig rig(1, 1);
  rig.song->queue_timed_action(new TimedAction(TimedAction::StartPlaying, 42, 0));
  rig.song->queue_timed_action(new TimedAction(TimedAction::StopRecording, 42, 0));
  rig.song->drain_timed_actions();
  EXPECT_EQ(rig.queued(), 0u);
  // The rig is still alive here, so the zero comes from the pass freeing both records and not from
  // the song's destruction.
  EXPECT_EQ(TimedAction::pool_slots_in_use(), 0);
  EXPECT_TRUE(rig.track()->isStopped);
}

TEST(SongTimedActionsTest, PendingSceneChangeIsTheFirstQueuedOne) {
  LaunchRig rig(1, 1);
  // Both outputs start with values the call would not produce by itself: with nothing pending it
  // must overwrite 5 with -1, not leave the caller's old scene in place.
  int scene = 5;
  bool fromChain = true;
  EXPECT_FALSE(rig.song->get_pending_scene_change(scene, fromChain));
  EXPECT_EQ(scene, -1);
  // An action of another type stands at the head of the queue, so the search has to step over it
  // to find scene 3, and must then stop before scene 4.
  rig.song->queue_timed_action(new TimedAction(TimedAction::StartPlaying, 1, 0));
  auto* change = new TimedAction(TimedAction::SceneChange, 3);
  change->fromSceneChain = true;
  rig.song->queue_timed_action(change);
  rig.song->queue_timed_action(new TimedAction(TimedAction::SceneChange, 4));
  EXPECT_TRUE(rig.song->get_pending_scene_change(scene, fromChain));
  EXPECT_EQ(scene, 3);
  EXPECT_TRUE(fromChain);
}

// StartPlaying for the cell the track already plays restarts its layers from their start.
TEST(SongTimedActionsTest, StartPlayingOnTheCurrentCellRestartsTheLayers) {
  LaunchRig rig(1, 1);
  Track* t = rig.track();
  Layer* layer = rig.add_material();
  rig.start_transport();
  for (int i = 0; i < 20; ++i) rig.block();
  // Playhead and loop count are moved well away from their start values, so a pass that merely
  // left the layer playing would be noticed.
  layer->set_playhead(5000, false);
  layer->loopIndex = 3;
  rig.song->queue_timed_action(new TimedAction(TimedAction::StartPlaying, t->id, 0));
  rig.song->drain_timed_actions();
  EXPECT_TRUE(layer->playing);
  EXPECT_TRUE(t->isPlaying.load());
  // The restart may place the playhead before zero as well as on it, so the check sets an upper
  // bound and not an exact position.
  EXPECT_LE(layer->playhead, 0.0f);
  EXPECT_EQ(layer->loopIndex, 0);
}

TEST(SongTimedActionsTest, StartPlayingAnotherCellSwitchesTheTrack) {
  LaunchRig rig(1, 1);
  Track* t = rig.track();
  Layer* old = rig.add_material(0, 0);
  Layer* fresh = rig.add_material(0, 1);
  rig.start_transport();
  ASSERT_TRUE(old->playing);
  rig.song->queue_timed_action(new TimedAction(TimedAction::StartPlaying, t->id, 1));
  rig.song->drain_timed_actions();
  EXPECT_EQ(t->currentSceneIndex, 1);
  EXPECT_FALSE(old->playing);
  EXPECT_TRUE(fresh->playing);
  EXPECT_EQ(t->lastFiredSceneId, 1);
  // A cell without material leaves the track stopped.
  rig.song->queue_timed_action(new TimedAction(TimedAction::StartPlaying, t->id, 2));
  rig.song->drain_timed_actions();
  // The track still moves to the empty cell: its scene index becomes 2 although there is nothing
  // to play there.
  EXPECT_EQ(t->currentSceneIndex, 2);
  EXPECT_TRUE(t->isStopped);
  EXPECT_FALSE(t->isPlaying.load());
}

// A StartRecording queued for a scene the pass has just left is stale, unless play-locked.
TEST(SongTimedActionsTest, SceneChangeFirstMakesAStartRecordingForTheOldSceneStale) {
  for (bool playLock : {false, true}) {
    SCOPED_TRACE(playLock ? "play-locked" : "regular");
    LaunchRig rig(0, 1);
    Track* t = rig.track();
    t->set_armed(true);
    t->playLock = playLock;
    rig.song->transportRunning.store(true);
    // The order of these two matters. The scene change runs first, so the song is already on scene
    // 1 when the pass reaches the recording start for scene 0.
    rig.song->queue_timed_action(new TimedAction(TimedAction::SceneChange, 1));
    rig.song->queue_timed_action(new TimedAction(TimedAction::StartRecording, t->id, 0));
    rig.song->drain_timed_actions();
    EXPECT_EQ(rig.song->currentScene, 1);
    // The regular track followed the song to scene 1 and its start for scene 0 is dropped. The
    // play-locked track stayed on scene 0, so the same start still fits and records.
    EXPECT_EQ(t->isRecording.load(), playLock);
    EXPECT_EQ(t->currentSceneIndex, playLock ? 0 : 1);
  }
}

TEST(SongTimedActionsTest, SceneChangeKeepsATrackWhoseTargetCellHasNoStopButton) {
  LaunchRig rig(0, 2);
  Layer* kept = rig.add_material(0, 0);
  Layer* switched = rig.add_material(1, 0);
  Layer* target = rig.add_material(1, 1);
  rig.start_transport();
  // Track 0 has no material in scene 1, and without a stop button that empty cell does not stop it
  // either, so it plays on in scene 0. Track 1 has material in scene 1 and switches.
  rig.cell(0, 1)->set_stop_button_enabled(false);
  rig.song->queue_timed_action(new TimedAction(TimedAction::SceneChange, 1));
  rig.song->drain_timed_actions();
  EXPECT_EQ(rig.track(0)->currentSceneIndex, 0);
  EXPECT_TRUE(kept->playing);
  EXPECT_EQ(rig.track(1)->currentSceneIndex, 1);
  EXPECT_FALSE(switched->playing);
  EXPECT_TRUE(target->playing);
  EXPECT_EQ(rig.song->publishedCurrentScene.load(), 1);

  SceneChangeTiming timing;
  // The pass leaves a record for the scene change in a ring. Both tracks are seen but one is
  // switched, and the one layer started is the target; numbering begins at 1.
  ASSERT_TRUE(rig.song->sceneChangeTimings.tryPop(timing));
  EXPECT_EQ(timing.scene, 1);
  EXPECT_EQ(timing.actions, 1);
  EXPECT_EQ(timing.sceneChanges, 1);
  EXPECT_EQ(timing.tracksSeen, 2);
  EXPECT_EQ(timing.tracksSwitched, 1);
  EXPECT_EQ(timing.layersStarted, 1);
  EXPECT_GE(timing.layersReset, 1);
  EXPECT_EQ(timing.sequence, 1u);
}

TEST(SongTimedActionsTest, PlayLockedPlayingTrackOnItsOwnSceneContinuesWithoutRetrigger) {
  // Preferences outlive the rig, so the old setting is remembered here and published again at the
  // end; otherwise later tests would run with the changed one.
  SongSettings prefs = GetPreferencesSnapshot();
  const bool saved = prefs.playLockRetriggerOnOwnSceneLaunch;
  prefs.playLockRetriggerOnOwnSceneLaunch = false;
  PublishPreferences(prefs);
  {
    LaunchRig rig(0, 1);
    Track* t = rig.track();
    Layer* layer = rig.add_material();
    rig.start_transport();
    for (int i = 0; i < 10; ++i) rig.block();
    t->playLock = true;
    // No block is rendered between this reading and the comparison, so any difference in the
    // playhead could come just from the scene change restarting the layer.
    const float head = layer->playhead;
    rig.song->queue_timed_action(new TimedAction(TimedAction::SceneChange, 0));
    rig.song->drain_timed_actions();
    EXPECT_TRUE(layer->playing);
    EXPECT_FLOAT_EQ(layer->playhead, head);
    SceneChangeTiming timing;
    ASSERT_TRUE(rig.song->sceneChangeTimings.tryPop(timing));
    EXPECT_EQ(timing.playLockContinues, 1);
  }
  prefs.playLockRetriggerOnOwnSceneLaunch = saved;
  PublishPreferences(prefs);
}

TEST(SongTimedActionsTest, FireTrackRecordsOnSceneLaunchOnlyIntoAnEmptyArmedCell) {
  // In the four rows, records equals (armed or recordIfUnarmed) and no material. The last row
  // shows that material in the cell wins over an armed track.
  struct Case {
    bool armed;
    bool material;
    bool recordIfUnarmed;
    bool records;
  };
  for (const Case& c : {Case{true, false, false, true}, Case{false, false, false, false},
                        Case{false, false, true, true}, Case{true, true, false, false}}) {
    LaunchRig rig(0, 1);
    Track* t = rig.track();
    t->set_armed(c.armed);
    if (c.material) rig.add_material();
    auto* fire = new TimedAction(TimedAction::FireTrack, t->id, 0);
    fire->recordIfUnarmed = c.recordIfUnarmed;
    rig.song->queue_timed_action(fire);
    rig.song->drain_timed_actions();
    EXPECT_EQ(t->isRecording.load(), c.records) << c.armed << c.material << c.recordIfUnarmed;
  }
}

TEST(SongTimedActionsTest, OverdubRestartWithoutContinuousOverdubIsCancelled) {
  LaunchRig rig(0, 1);
  Track* t = rig.track();
  auto* restart = new TimedAction(TimedAction::StartRecording, t->id, 0);
  // The flag ties this start to continuous overdub, which the track never has switched on, so the
  // pass drops the record and nothing records.
  restart->overdubRestart = true;
  rig.song->queue_timed_action(restart);
  rig.song->drain_timed_actions();
  EXPECT_FALSE(t->isRecording.load());
}

// A prearmed recording a scene launch queued for the cell it targets: mode 0 with an empty cell
// is kept and runs; with the track no longer armed the group is deleted and the trigger cleared.
TEST(SongTimedActionsTest, QueuedSceneLaunchResolvesPrearmedGroups) {
  for (bool armed : {true, false}) {
    SCOPED_TRACE(armed ? "armed" : "disarmed");
    LaunchRig rig(0, 1);
    Track* t = rig.track();
    t->set_armed(true);
    t->set_triggered_for_recording(true);
    // Disarming comes after the trigger is set, so that the second round reaches the pass with a
    // recording still pending on a track that may no longer record.
    t->set_armed(armed);
    TimedActionList list;
    // The play and record starts share a track and a prearm scene, and together form the group
    // that is kept or deleted as a whole. prearmMode keeps its default of 0.
    for (int type : {TimedAction::StartPlaying, TimedAction::StartRecording}) {
      auto* a = new TimedAction(type, t->id, 0);
      a->prearmed = true;
      a->prearmScene = 0;
      list.push_back(a);
    }
    rig.song->process_timed_queue_actions_(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(t->isRecording.load(), armed);
    // A deleted group clears the trigger; a kept one leaves it to the recording start.
    if (!armed) {
      EXPECT_FALSE(t->isTriggeredForRecording);
      EXPECT_EQ(t->pendingCellScene, -1);
    }
    // Checked while the song still lives: in both rounds the pass used up the two records and left
    // none waiting in the song's queue.
    EXPECT_EQ(TimedAction::pool_slots_in_use(), 0);
  }
}

// A scene launch's prepared recording for a cell already in use, while the track records in
// mode 1 with continuous overdub: the group turns into a stop and a restart on the current cell.
TEST(SongTimedActionsTest, QueuedSceneLaunchConvertsIntoARestartOnTheCurrentCell) {
  LaunchRig rig(1, 1);
  Track* t = rig.track();
  t->set_armed(true);
  t->set_continuous_overdub(true);
  // Material in scene 1 makes the group's target cell a used one, while the track itself records
  // in scene 0.
  rig.add_material(0, 1);
  rig.song->transportRunning.store(true);
  t->record();
  for (int i = 0; i < 4; ++i) rig.block();
  Layer* first = LaunchRig::recording_layer(rig.cell());
  ASSERT_NE(first, nullptr);
  TimedActionList list;
  for (int type : {TimedAction::StartPlaying, TimedAction::StartRecording}) {
    auto* a = new TimedAction(type, t->id, 1);
    a->prearmed = true;
    a->prearmScene = 1;
    list.push_back(a);
  }
  rig.song->process_timed_queue_actions_(list);
  EXPECT_EQ(t->currentSceneIndex, 0);
  EXPECT_FALSE(first->recording);
  // This must hold before the next line means anything: with no recording running, the lookup
  // could return null, which also differs from the first layer.
  ASSERT_TRUE(t->isRecording.load());
  EXPECT_NE(LaunchRig::recording_layer(rig.cell()), first);
  // These counts are of the song's own queue, not of the list handed in. Exactly one stop and one
  // restart may remain, so the conversion must not leave doubles.
  EXPECT_EQ(rig.queued(TimedAction::StopRecording, t->id), 1u);
  EXPECT_EQ(rig.queued(TimedAction::StartRecording, t->id), 1u);
}

// The transport start plays a track whose fire queued its start, and that start is done: it
// leaves the queue, where the first bar would start the cell over. A start for another cell and
// a cell recording's prepared start are not what the transport start did, and stay.
TEST(SongTimedActionsTest, TransportStartRetiresTheQueuedStartOfTheCellItPlays) {
  LaunchRig rig(1, 2);
  rig.add_material(0, 0);
  rig.add_material(1, 0);
  Track* fired = rig.track(0);
  Track* other = rig.track(1);
  // The transport is not running yet, so the fire sets the trigger and queues a start without
  // playing the track.
  fired->fire(false);
  ASSERT_TRUE(fired->isTriggeredForPlaying);
  ASSERT_EQ(rig.queued(TimedAction::StartPlaying, fired->id), 1u);
  rig.song->queue_timed_action(new TimedAction(TimedAction::StartPlaying, other->id, 1));
  // This start names the very cell the transport start will play on that track, so its prearmed
  // mark is what keeps it in the queue. The one queued before it stays because it names scene 1.
  auto* prepared = new TimedAction(TimedAction::StartPlaying, other->id, 0);
  prepared->prearmed = true;
  prepared->prearmScene = 0;
  rig.song->queue_timed_action(prepared);
  rig.start_transport();
  EXPECT_TRUE(fired->isPlaying.load());
  EXPECT_FALSE(fired->isTriggeredForPlaying);
  EXPECT_EQ(rig.queued(TimedAction::StartPlaying, fired->id), 0u);
  EXPECT_EQ(rig.queued(TimedAction::StartPlaying, other->id), 2u);
}

// The transport start after a drained launch leaves a recording track recording.
TEST(SongTimedActionsTest, FirePendingTracksAfterAHandledLaunchOnlyClearsTheRecordingTracksPlayTrigger) {
  LaunchRig rig(1, 1);
  Track* t = rig.track();
  rig.add_material();
  t->record();
  // The track now records and has a play trigger at once. The trigger must go without turning the
  // recording into playback.
  t->set_triggered_for_playing(true);
  rig.song->transportRunning.store(true);
  rig.song->fire_pending_tracks(true);
  EXPECT_TRUE(t->isRecording.load());
  EXPECT_FALSE(t->isTriggeredForPlaying);
  EXPECT_FALSE(t->isPlaying.load());
}

// The transport start plays every track's current cell and starts the metronome.
TEST(SongTimedActionsTest, FirePendingTracksStartsCellsAndTheMetronome) {
  LaunchRig rig(1, 3);
  Layer* a = rig.add_material(0, 0);
  rig.add_material(1, 1);  // track 1 plays scene 0, where it has nothing
  // A pending trigger alone must not make the track play: the cell it is on, in scene 0, holds no
  // material.
  rig.track(1)->isTriggeredForPlaying = true;
  rig.song->currentScene = 0;
  rig.song->transportRunning.store(true);
  rig.song->fire_pending_tracks(false);
  EXPECT_TRUE(rig.track(0)->isPlaying.load());
  EXPECT_TRUE(a->playing);
  EXPECT_FALSE(rig.track(1)->isPlaying.load());
  EXPECT_FALSE(rig.track(2)->isPlaying.load());
  EXPECT_TRUE(rig.song->metro->playing.load());
  EXPECT_EQ(rig.song->playState.load(), 1);
}

// At most 16 scene changes of one pass are timed; a full timing ring drops and counts.
TEST(SongTimedActionsTest, SceneChangeTimingRecordsAreCappedAndDroppedWhenTheRingIsFull) {
  LaunchRig rig(0, 1);
  // The targets run 0, 1, 2 and round again, so the seventeenth change, with i = 16, goes to scene
  // 1. All 17 are carried out although just 16 are timed.
  for (int i = 0; i < 17; ++i) rig.song->queue_timed_action(new TimedAction(TimedAction::SceneChange, i % 3));
  rig.song->drain_timed_actions();
  EXPECT_EQ(rig.song->currentScene, 16 % 3);
  rig.song->queue_timed_action(new TimedAction(TimedAction::SceneChange, 0));
  rig.song->drain_timed_actions();
  // The first pass filled the ring with 16 records, so the record of this second pass is the one
  // dropped. The seventeenth change of the first pass was never timed and does not count as a
  // drop.
  EXPECT_EQ(rig.song->sceneChangeTimings.dropped(), 1u);
  SceneChangeTiming timing;
  int records = 0;
  while (rig.song->sceneChangeTimings.tryPop(timing)) {
    ++records;
    // Each record carries the totals of its whole pass, so all of them say 17, including the
    // change that got no record of its own.
    EXPECT_EQ(timing.actions, 17);
    EXPECT_EQ(timing.sceneChanges, 17);
    EXPECT_EQ(timing.sequence, static_cast<uint64_t>(records));
  }
  EXPECT_EQ(records, 16);
}

// A StopRecording bound to its scene only acts while the track is still on that scene.
TEST(SongTimedActionsTest, SceneBoundStopRecordingOnlyStopsOnItsScene) {
  for (int scene : {0, 1}) {
    SCOPED_TRACE(scene);
    LaunchRig rig(2, 1);
    Track* t = rig.track();
    rig.song->transportRunning.store(true);
    t->record();
    for (int i = 0; i < 4; ++i) rig.block();
    // The trigger is set by hand so the test can see whether the stop clears it: gone when the
    // stop's scene is 0, where the track is, and untouched when it is 1.
    t->set_triggered_for_recording(true);
    // The last argument turns stopAnyScene off, which is what binds the stop to the given scene.
    // Left out, it would default to true.
    rig.song->queue_timed_action(new TimedAction(TimedAction::StopRecording, t->id, scene, false));
    rig.song->drain_timed_actions();
    EXPECT_EQ(t->isRecording.load(), scene != 0);
    EXPECT_EQ(t->isTriggeredForRecording, scene != 0);
    if (scene == 0) {
      EXPECT_EQ(t->lastFiredSceneId, 0);
    }
  }
}

TEST(SongTimedActionsTest, ControlMessageRingDropsAndCountsWhenFull) {
  LaunchRig rig(0, 0);
  MidiControlMessage n;
  n.channel = 3;
  n.status = 0xB0;
  for (int i = 0; i < 256; ++i) {
    // The mask keeps data1 within seven bits, so i = 128 gives 0 again and the values run through
    // 0 to 127 twice.
    n.data1 = static_cast<uint8_t>(i & 0x7F);
    EXPECT_TRUE(rig.song->push_engine_notification(n)) << i;
  }
  EXPECT_FALSE(rig.song->push_engine_notification(n));
  EXPECT_EQ(rig.song->midiControlRing.dropped(), 1u);
  // The push counter covers accepted messages and leaves out refused ones: 257 attempts give 256
  // pushes and one drop.
  EXPECT_EQ(rig.song->midiControlPushes.load(), 256u);
  MidiControlMessage out;
  ASSERT_TRUE(rig.song->midiControlRing.tryPop(out));
  // The oldest message comes out first, so the refused push did not overwrite it.
  EXPECT_EQ(out.data1, 0);
  EXPECT_EQ(out.status, 0xB0);
  EXPECT_TRUE(rig.song->push_engine_notification(n)) << "a taken cell is free again";
}

TEST(SongTimedActionsTest, QueuedActionsAreFreedWithTheSong) {
  {
    LaunchRig rig(0, 1);
    // The queue is never drained here, so all 70 records are still waiting when the rig goes out
    // of scope and the song has to free them.
    for (int i = 0; i < 70; ++i) rig.song->queue_timed_action(new TimedAction(TimedAction::StartPlaying, 1, 0));
    EXPECT_EQ(TimedAction::pool_slots_in_use(), 70);
  }
  // This has to stand outside the block, because the records are given back when the rig is
  // destroyed at its closing brace.
  EXPECT_EQ(TimedAction::pool_slots_in_use(), 0);
}

}  // namespace
}  // namespace tw
