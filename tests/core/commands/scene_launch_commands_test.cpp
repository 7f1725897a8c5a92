/*
 * Drives the scene and scene chain commands through the core and checks what they leave in the
 * song. A test usually sets track or transport state directly, runs one command, then reads the
 * current scene, the pending scene change, the queued recording starts or the undo stack. Whether
 * the transport runs matters: firing the chain while stopped jumps immediately, while firing a
 * step during playback leaves a pending change. Chain ids count from one and scene indexes from
 * zero, so "sc2" is scene 1.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/command_handler_fixture.h"
#include "core/loop/core_thread.h"
#include "records/session_modes.h"
#include "session/song/timed_action.h"

namespace tw {
namespace {

using test::CommandHandlerTest;

CoreCommand ChainIds(std::vector<std::string> ids) {
  cmd::SceneChainSetIds p;
  p.ids = HeapBox<std::vector<std::string>>::make(std::move(ids));
  return CoreCommand(p);
}

// Passes the step through unchanged, so tests can send values outside the chain and leave the
// clamping to the core.
CoreCommand FireStep(int32_t step) {
  cmd::SceneChainFireStep p;
  p.stepIndex = step;
  return CoreCommand(p);
}

CoreCommand Record(int32_t scene) {
  cmd::SceneRecord p;
  p.sceneIndex = scene;
  return CoreCommand(p);
}

CoreCommand Stop(int32_t scene) {
  cmd::SceneStop p;
  p.sceneIndex = scene;
  return CoreCommand(p);
}

class SceneLaunchTest : public CommandHandlerTest {
 protected:
  // The tests below reach up to tracks[2] and scene index 4, so smaller sizes would break them.
  SceneLaunchTest() : CommandHandlerTest(3, 5) {}

  // The queued StartRecording actions as {track id, scene}.
  std::vector<std::pair<int, int>> queuedRecordings() {
    std::vector<std::pair<int, int>> out;
    // The queue is read under its own mutex. Null entries are skipped and queue order is kept,
    // which the exact comparison of pairs below relies on.
    std::lock_guard lock(song().timedActionMutex);
    for (const TimedAction* a : song().timedActions) {
      if (a && a->type == TimedAction::StartRecording) out.emplace_back(a->trackId, a->scene);
    }
    return out;
  }

  bool pendingSceneChange(int& scene) {
    bool chain = false;
    // Returns whether a change is pending and puts its target in scene; the chain flag is read but
    // dropped.
    return song().get_pending_scene_change(scene, chain);
  }
};

TEST_F(SceneLaunchTest, ChainIdsRecordOnlyARealChange) {
  run(ChainIds({"sc1", "sc3"}));
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::SceneChainIds);
  EXPECT_EQ(undo()[0].newChainIds, (std::vector<std::string>{"sc1", "sc3"}));
  EXPECT_TRUE(undo()[0].oldChainIds.empty());
  // The same list again must add no undo step, while the longer list below records the previous
  // one as its old value.
  run(ChainIds({"sc1", "sc3"}));
  EXPECT_EQ(undo().size(), 1u);
  run(ChainIds({"sc1", "sc3", "sc2"}));
  ASSERT_EQ(undo().size(), 2u);
  EXPECT_EQ(undo()[1].oldChainIds, (std::vector<std::string>{"sc1", "sc3"}));
}

TEST_F(SceneLaunchTest, ChainStateRecordsBeforeAndAfter) {
  cmd::SceneChainSetState p;
  p.enabled = 1;
  p.loopEnabled = 1;
  p.autoMode = HeapBox<std::string>::make("NextBar");
  run(CoreCommand(p));
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::SceneChainState);
  EXPECT_EQ(undo()[0].newChainEnabled, 1);
  EXPECT_EQ(undo()[0].oldChainEnabled, 0);
  EXPECT_EQ(undo()[0].newChainLoop, 1);
  EXPECT_EQ(undo()[0].newText, "NextBar");
  // The old text is the mode a new song starts with, as nothing has set it before this command.
  EXPECT_EQ(undo()[0].oldText, "SceneCycleBar");

  cmd::SceneChainSetState same;
  same.enabled = 1;
  same.loopEnabled = 1;
  same.autoMode = HeapBox<std::string>::make("NextBar");
  run(CoreCommand(same));
  EXPECT_EQ(undo().size(), 1u);
}

TEST_F(SceneLaunchTest, FiringAnEmptyChainDoesNothing) {
  const std::string before = rig_.fingerprint();
  run(CoreCommand(cmd::SceneChainFire{}));
  // With no ids there is no step to clamp to, so even an explicit step must leave the fingerprint
  // as it was.
  run(FireStep(2));
  EXPECT_EQ(rig_.fingerprint(), before);
  EXPECT_EQ(song().playState.load(), PlayState::kStopped);
  EXPECT_FALSE(song().get_scene_chain_enabled());
}

TEST_F(SceneLaunchTest, FiringTheChainWhileStoppedJumpsAtOnceAndStartsTheTransport) {
  run(ChainIds({"sc2", "sc4"}));
  run(CoreCommand(cmd::SceneChainFire{}));
  EXPECT_EQ(song().currentScene, 1);
  EXPECT_EQ(song().playState.load(), PlayState::kPlaying);
  EXPECT_TRUE(song().get_scene_chain_enabled());
  EXPECT_TRUE(song().get_scene_chain_auto_enabled());
  int scene = -1;
  // The jump has already happened, so nothing may remain queued to repeat it at a later bar.
  EXPECT_FALSE(pendingSceneChange(scene));
}

TEST_F(SceneLaunchTest, FiringAStepClampsItToTheChain) {
  struct Case {
    const char* name;
    int32_t step;
    int expectedScene;
  };
  // The chain has two steps, scenes 1 and 3. Step 9 is clamped to step 1 and gives scene 3, step
  // -4 is clamped to step 0 and gives scene 1, and step 1 is used as it is.
  const Case cases[] = {{"past the end", 9, 3}, {"negative", -4, 1}, {"second", 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Firing starts the transport, and a step fired during playback is queued instead of taken at
    // once, so each case needs a rig that is still stopped.
    test::CoreLoopRig fresh(2, 5);
    fresh.runPasses(1);
    ASSERT_TRUE(fresh.post(ChainIds({"sc2", "sc4"})));
    ASSERT_TRUE(fresh.post(FireStep(c.step)));
    fresh.runPasses(1);
    EXPECT_EQ(fresh.song().currentScene, c.expectedScene);
    EXPECT_EQ(fresh.song().playState.load(), PlayState::kPlaying);
    fresh.loop().history().undoStack().clear();
  }
}

TEST_F(SceneLaunchTest, FiringAStepWhilePlayingQueuesThatStepForTheNextBar) {
  run(ChainIds({"sc2", "sc4", "sc5"}));
  run(CoreCommand(cmd::TransportPlay{}));
  ASSERT_EQ(song().playState.load(), PlayState::kPlaying);
  run(FireStep(2));
  int scene = -1;
  ASSERT_TRUE(pendingSceneChange(scene));
  // Step 2 is the third id, "sc5", hence scene 4; the current scene stays 0 until the change is
  // carried out.
  EXPECT_EQ(scene, 4);
  EXPECT_EQ(song().currentScene, 0);
}

TEST_F(SceneLaunchTest, StoppingTheRowAQueuedChangeLeadsToCancelsEverythingQueued) {
  run(CoreCommand(cmd::TransportPlay{}));
  song().fire_scene(3, false, false);
  song().tracks[0]->set_triggered_for_playing(true);
  song().tracks[1]->set_triggered_for_recording(true);
  // This start is for scene 1, not the stopped row 3, so an empty queue afterwards shows that
  // stopping the row clears recordings queued for other rows too.
  song().queue_timed_action(new TimedAction(TimedAction::StartRecording, 2, 1, true));
  run(Stop(3));
  int scene = -1;
  EXPECT_FALSE(pendingSceneChange(scene));
  EXPECT_TRUE(queuedRecordings().empty());
  for (const Track* t : song().tracks) {
    EXPECT_FALSE(t->isTriggeredForPlaying);
    EXPECT_FALSE(t->isTriggeredForRecording);
  }
}

TEST_F(SceneLaunchTest, StoppingTheLiveRowStopsItsTracksAndPublishesThemAtOnce) {
  for (Track* t : song().tracks) t->set_playing(true);
  // Track 2 plays from scene 1, so stopping row 0 must leave it running while the other two stop.
  song().tracks[2]->currentSceneIndex = 1;
  run(Stop(0));
  EXPECT_FALSE(song().tracks[0]->isPlaying.load());
  EXPECT_FALSE(song().tracks[1]->isPlaying.load());
  EXPECT_TRUE(song().tracks[2]->isPlaying.load());
  std::vector<int32_t> published;
  for (const auto& s : events<TrackState>()) published.push_back(s.trackId);
  EXPECT_NE(std::find(published.begin(), published.end(), 0), published.end());
  EXPECT_NE(std::find(published.begin(), published.end(), 1), published.end());
}

TEST_F(SceneLaunchTest, RecordingANewRowQueuesOneStartPerArmedTrack) {
  song().tracks[0]->set_armed(true);
  song().tracks[1]->set_armed(true);
  song().tracks[1]->playLock = true;
  song().tracks[1]->currentSceneIndex = 2;
  song().tracks[2]->set_armed(true);
  song().tracks[2]->scenes[3]->set_stop_button_enabled(false);
  run(Record(3));
  // Track 0 is queued for the fired row 3. Track 1 is play-locked and records in its own scene 2
  // instead. Track 2 is armed, but its stop button in row 3 is off, so it gets no start.
  EXPECT_EQ(queuedRecordings(), (std::vector<std::pair<int, int>>{{0, 3}, {1, 2}}));
  EXPECT_EQ(song().tracks[0]->pendingCellScene, 3);
  EXPECT_TRUE(song().tracks[0]->isTriggeredForRecording);
  EXPECT_FALSE(song().tracks[2]->isTriggeredForRecording);
  int scene = -1;
  ASSERT_TRUE(pendingSceneChange(scene));
  EXPECT_EQ(scene, 3);
}

TEST_F(SceneLaunchTest, RecordingWhileATakeRunsCancelsTheOtherTriggers) {
  song().tracks[0]->set_armed(true);
  song().tracks[1]->set_armed(true);
  song().tracks[1]->set_triggered_for_recording(true);
  // Track 1 now has both marks of a waiting start, the trigger flag and the queued action.
  // Recording with scene -1 must remove both, and must queue neither a start for armed track 0 nor
  // a scene change.
  song().queue_timed_action(new TimedAction(TimedAction::StartRecording, song().tracks[1]->id, 0, true));
  run(Record(-1));
  EXPECT_FALSE(song().tracks[1]->isTriggeredForRecording);
  EXPECT_TRUE(queuedRecordings().empty());
  int scene = -1;
  EXPECT_FALSE(pendingSceneChange(scene));
}

TEST_F(SceneLaunchTest, FireQueuesTheRowAndCanSwitchTheChainOff) {
  run(ChainIds({"sc1"}));
  song().set_scene_chain_enabled(true);
  cmd::SceneFire p;
  p.sceneIndex = 2;
  p.stopSceneChain = 1;
  run(CoreCommand(p));
  EXPECT_FALSE(song().get_scene_chain_enabled());
  int scene = -1;
  ASSERT_TRUE(pendingSceneChange(scene));
  EXPECT_EQ(scene, 2);

  // A negative index is ignored and does not cancel anything: the change to scene 2 queued above
  // must still be pending.
  cmd::SceneFire negative;
  negative.sceneIndex = -1;
  run(CoreCommand(negative));
  ASSERT_TRUE(pendingSceneChange(scene));
  EXPECT_EQ(scene, 2);
}

}  // namespace
}  // namespace tw
