/*
 * Steps a song's scene chain bar by bar or beat by beat without an audio engine. The fixture's
 * hooks catch queued scene changes in pendingScene, and bar() plays the part of a bar boundary.
 * Starting a step takes two phases: it is armed and its scene fired, then
 * confirm_scene_chain_launch makes it active once the change has taken effect. From there a
 * countdown set by the auto mode decides when the next step is due. Chain ids count from one while
 * scene indexes count from zero, so "sc2" is scene 1.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/scene_launch_hooks.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/session_test_util.h"

namespace tw {
namespace {

// Drives the chain the way the core and the bar hook do, with a recording stand-in for the
// timed-action queue: a queued scene change takes effect at the bar it was queued for.
class SceneChainTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetPreferencesForTesting();
    SceneLaunchHooks hooks;
    // Keeps scene changes alone, in a single slot where a later one replaces an earlier one; stop
    // and start requests are ignored.
    hooks.queueAction = [this](Song&, const SceneTimedActionRequest& r) {
      if (r.kind == SceneTimedActionKind::SceneChange) pendingScene = r.scene;
    };
    hooks.clearQueueForSceneLaunch = [this](Song&) { pendingScene = -1; };
    SetSceneLaunchHooks(hooks);
    song = std::make_unique<Song>();
    song->set_scene_count(4);
    song->refresh_scene_names();
    track = song->add_track(0, 0, 0, false);
  }
  // The hooks capture this fixture, so empty ones take their place before it is destroyed.
  void TearDown() override {
    SetSceneLaunchHooks(SceneLaunchHooks{});
    ResetPreferencesForTesting();
  }
  void applySceneChange() {
    if (pendingScene < 0) return;
    const int s = pendingScene;
    // Emptied before the confirmation, so a scene change queued during it would not be wiped.
    pendingScene = -1;
    song->currentScene = s;
    song->confirm_scene_chain_launch(s);
    scenesPlayed.push_back(s);
  }
  // One bar boundary: the chain's countdown, then the due launch, then the queue's scene change.
  void bar() {
    // The order matters: the countdown may fire a scene, and applying the queue afterwards makes
    // that change take effect on this same bar. A due step that stays on its scene is counted but
    // fires nothing.
    int scene = -1, step = -1;
    bool same = false;
    if (song->count_down_scene_chain_bar(scene, step, same)) {
      if (same) {
        ++sameSceneEnds;
      } else {
        song->fire_scene(scene, true, true);
      }
    }
    applySceneChange();
  }
  // What the core does to run the chain from a step when the transport starts.
  void startChainAt(int step) {
    // The cursor is set first, then the step is armed, and only then is its scene fired. Arming
    // must come before the confirmation in applySceneChange, which needs the pending launch to
    // recognise the scene as the chain's own.
    song->set_scene_chain_cursor(step);
    const int scene = song->get_scene_chain_entry_scene(step);
    song->set_scene_chain_enabled(true);
    song->set_scene_chain_auto_enabled(true);
    song->set_scene_chain_paused(false);
    song->arm_scene_chain_launch(step, scene);
    song->fire_scene(scene, true, true);
    song->playState.store(1);
    applySceneChange();
  }
  void addLayer(int scene, double bars) {
    // 20 samples are 10 frames of 2 channels. The length in bars is set directly below, so the
    // clip can stay this short.
    AudioClip* clip = song->create_AudioClip(std::vector<float>(20, 0.1f), 2, 10, 44100, -1);
    Layer* l = track->scenes[static_cast<size_t>(scene)]->add_layer_from_pool(clip->id);
    l->PlaybackBars.store(bars);
  }
  test::SessionTestFolder folder;
  std::unique_ptr<Song> song;
  Track* track = nullptr;
  int pendingScene = -1;
  int sameSceneEnds = 0;
  std::vector<int> scenesPlayed;
};

TEST_F(SceneChainTest, ThreeStepLoopingChainStepsOnItsBarCounts) {
  song->set_scene_chain_ids({"sc2", "sc3", "sc1"});
  song->set_scene_chain_loop_enabled(true);
  song->set_scene_chain_auto_mode("FixedBars2");
  startChainAt(0);
  ASSERT_EQ(scenesPlayed, (std::vector<int>{1}));
  EXPECT_EQ(song->get_scene_chain_active_step(), 0);
  EXPECT_EQ(song->get_scene_chain_cursor(), 1);
  EXPECT_EQ(song->get_scene_chain_next_scene(), 2);

  // Two bars per step: a step changes on every second bar, and the chain wraps to its start.
  for (int i = 0; i < 8; ++i) bar();
  // Eight bars at two per step give four changes after the start: steps 1, 2, 0 and 1, which are
  // scenes 2, 0, 1 and 2.
  EXPECT_EQ(scenesPlayed, (std::vector<int>{1, 2, 0, 1, 2}));
  EXPECT_EQ(song->get_scene_chain_active_step(), 1);
  EXPECT_EQ(song->currentScene, 2);
}

TEST_F(SceneChainTest, SceneCycleModeCountsTheLongestLayerInWholeBars) {
  addLayer(0, 2.5);
  addLayer(1, 4.0);
  song->set_scene_chain_ids({"sc1", "sc2", "sc3"});
  song->set_scene_chain_auto_mode("SceneCycle");  // stored as "SceneCycleBar"
  EXPECT_EQ(song->get_scene_chain_auto_mode(), "SceneCycleBar");
  startChainAt(0);
  for (int i = 0; i < 2; ++i) bar();
  EXPECT_EQ(scenesPlayed, (std::vector<int>{0}));
  bar();  // the third bar ends the 2.5-bar scene
  EXPECT_EQ(scenesPlayed, (std::vector<int>{0, 1}));
  for (int i = 0; i < 3; ++i) bar();
  EXPECT_EQ(scenesPlayed.size(), 2u);
  bar();  // four bars of the 4-bar scene
  EXPECT_EQ(scenesPlayed, (std::vector<int>{0, 1, 2}));
  int bars = 0, beats = 0;
  // An empty scene still counts as one bar and one beat, so a chain step on it comes to an end.
  song->get_scene_cycle_reference(2, bars, beats);  // empty scene
  EXPECT_EQ(bars, 1);
  EXPECT_EQ(beats, 1);
  song->get_scene_cycle_reference(0, bars, beats);
  // 2.5 bars round up to 3 whole bars, while the beat count stays exact: 2.5 * 4 = 10.
  EXPECT_EQ(bars, 3);
  EXPECT_EQ(beats, 10);
}

TEST_F(SceneChainTest, WithoutLoopTheLastStepStaysOnItsScene) {
  song->set_scene_chain_ids({"sc1", "sc2"});
  song->set_scene_chain_auto_mode("NextBar");
  startChainAt(0);
  bar();
  EXPECT_EQ(scenesPlayed, (std::vector<int>{0, 1}));
  // With no step to go to, the last one is armed against its own scene. When its bar ends, that is
  // reported once as a same-scene end and the countdown is over.
  EXPECT_EQ(song->armedStepSameScene, true);
  bar();
  EXPECT_EQ(scenesPlayed.size(), 2u);
  EXPECT_EQ(sameSceneEnds, 1);
  bar();
  EXPECT_EQ(sameSceneEnds, 1);  // nothing armed any more
}

TEST_F(SceneChainTest, BeatModeCountsBeats) {
  addLayer(0, 1.5);
  song->set_scene_chain_ids({"sc1", "sc2"});
  song->set_scene_chain_auto_mode("SceneCycleBeat");
  startChainAt(0);
  // 1.5 bars of four beats are 6 beats. The bar counter stays at -1, meaning that bars do not
  // drive this step.
  EXPECT_EQ(song->armedStepBeatsLeft, 6);
  EXPECT_EQ(song->armedStepBarsLeft, -1);
  int scene = -1, step = -1;
  bool same = false;
  EXPECT_FALSE(song->count_down_scene_chain_bar(scene, step, same));  // bars do not count it
  // Each call counts one beat: five leave one of the six, and the next call fires scene 1.
  for (int i = 0; i < 5; ++i) song->advance_scene_chain();
  EXPECT_EQ(pendingScene, -1);
  song->advance_scene_chain();
  EXPECT_EQ(pendingScene, 1);
}

TEST_F(SceneChainTest, AutoModeTextsAreStoredByTheRule) {
  // Matching is case-sensitive, so "fixedbars2" is unknown and, like the empty text, falls back to
  // "NextBar" with index 0.
  struct Case {
    const char* in;
    const char* stored;
    int index;
  } cases[] = {{"SceneCycle", "SceneCycleBar", 1}, {"fixedbars2", "NextBar", 0}, {"FixedBars128", "FixedBars128", 9},
               {"SceneCycleBeat", "SceneCycleBeat", 2}, {"", "NextBar", 0}};
  for (const Case& c : cases) {
    song->set_scene_chain_auto_mode(c.in);
    EXPECT_EQ(song->get_scene_chain_auto_mode(), c.stored) << c.in;
    EXPECT_EQ(song->get_scene_chain_auto_mode_index(), c.index) << c.in;
  }
}

TEST_F(SceneChainTest, CursorFollowsTheSameOccurrenceAfterAListChange) {
  song->set_scene_chain_ids({"sc3", "sc3"});
  song->set_scene_chain_cursor(1);
  song->set_scene_chain_ids({"sc1", "sc3", "sc3"});
  // The cursor stood on the second "sc3", which has moved from step 1 to step 2; following the
  // first "sc3" would give 1.
  EXPECT_EQ(song->get_scene_chain_cursor(), 2);
  song->set_scene_chain_ids({"sc9", "bogus", "sc04"});
  // With four scenes "sc9" is out of range and "bogus" is no id, so both are dropped, and "sc04"
  // is stored as "sc4". The old cursor of 2 no longer fits the single step and goes to 0.
  EXPECT_EQ(song->get_scene_chain_ids(), (std::vector<std::string>{"sc4"}));
  EXPECT_EQ(song->get_scene_chain_cursor(), 0);
}

TEST_F(SceneChainTest, RewindWhileAStepIsArmedKeepsItsCountButTargetsStepZero) {
  song->set_scene_chain_ids({"sc1", "sc2", "sc3"});
  song->set_scene_chain_auto_mode("FixedBars4");
  startChainAt(0);
  bar();
  // One bar of the four has passed. The rewind below changes which step comes next but does not
  // restart this count.
  EXPECT_EQ(song->armedStepBarsLeft, 3);
  song->rewind_scene_chain(true);
  EXPECT_EQ(song->armedStepIndex, 0);
  EXPECT_EQ(song->armedStepScene, 0);
  EXPECT_EQ(song->armedStepBarsLeft, 3);
  EXPECT_EQ(song->get_scene_chain_cursor(), 0);
}

TEST_F(SceneChainTest, DisablingClearsActiveStepArmedStepAndPreparedRecordings) {
  song->set_scene_chain_ids({"sc1", "sc2"});
  startChainAt(0);
  // Set by hand to look like a recording that is prepared but has not begun; disabling the chain
  // has to cancel it.
  track->pendingRecordScene = 1;
  track->pendingCellScene = 1;
  track->isTriggeredForRecording = true;
  song->set_scene_chain_enabled(false);
  EXPECT_EQ(song->get_scene_chain_active_step(), -1);
  EXPECT_EQ(song->armedStepScene, -1);
  EXPECT_EQ(song->get_scene_chain_next_scene(), -1);
  EXPECT_EQ(track->pendingRecordScene, -1);
  EXPECT_FALSE(track->isTriggeredForRecording);
}

TEST_F(SceneChainTest, ConfirmingAnotherSceneDropsThePendingLaunchAndOnlyMovesTheCursor) {
  song->set_scene_chain_ids({"sc1", "sc2", "sc3"});
  song->set_scene_chain_enabled(true);
  song->arm_scene_chain_launch(1, 1);
  // The launch was armed for scene 1, so confirming scene 2 does not match it: the pending step is
  // dropped and no step becomes active.
  EXPECT_EQ(song->confirm_scene_chain_launch(2), 2);
  EXPECT_EQ(song->get_scene_chain_active_step(), -1);
  EXPECT_EQ(song->pendingChainLaunchStep, -1);
}

TEST_F(SceneChainTest, SceneEditsRenumberTheChain) {
  song->set_scene_chain_ids({"sc1", "sc3", "sc2"});
  std::vector<std::string> ids;
  {
    // The caller holds the structure lock for the remap, and the id list is copied out under the
    // same lock.
    std::lock_guard lock(song->structureMutex);
    // Scene index 2 of four is "sc3", so that step disappears; "sc1" and "sc2" lie below it and
    // keep their numbers.
    song->remap_scene_chain_ids_after_delete(2, 4);
    ids = song->sceneChainIds;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"sc1", "sc2"}));
}

TEST_F(SceneChainTest, EndOfANonLoopingChainEndsTheChainsOverdubRecordings) {
  std::vector<std::string> calls;
  // Starts from the installed hooks, so the fixture's handling of queued scene changes stays in
  // place.
  SceneLaunchHooks hooks = GetSceneLaunchHooks();
  hooks.stopRecording = [&calls](Track& t) { calls.push_back("stopRecording:" + std::to_string(t.id)); };
  hooks.stopAndKeepPlaying = [&calls](Track& t) { calls.push_back("stopAndKeepPlaying:" + std::to_string(t.id)); };
  SetSceneLaunchHooks(hooks);
  Track* overdub = song->add_track(1, 0, 2, false);
  Track* plain = song->add_track(2, 0, 2, false);
  Track* otherMode = song->add_track(3, 0, 1, false);
  for (Track* t : {overdub, plain, otherMode}) t->isRecording.store(true);
  overdub->continuousOverdub = true;
  overdub->isTriggeredForRecording = true;
  song->finish_scene_chain_overdub_recordings();
  // The track with continuous overdub is stopped outright and the one without it goes on playing
  // its take. Track 3 is recording too but was added with a different third argument, and it is
  // left alone.
  EXPECT_EQ(calls, (std::vector<std::string>{"stopRecording:1", "stopAndKeepPlaying:2"}));
  EXPECT_FALSE(overdub->isTriggeredForRecording);
}

TEST_F(SceneChainTest, SameSceneStepStopsAndRestartsAroundTheConfirmation) {
  std::vector<std::vector<SceneTimedActionRequest>> runs;
  SceneLaunchHooks hooks = GetSceneLaunchHooks();
  hooks.runActionsNow = [&runs](Song&, const std::vector<SceneTimedActionRequest>& list) { runs.push_back(list); };
  SetSceneLaunchHooks(hooks);
  song->set_scene_chain_ids({"sc1", "sc1"});
  song->set_scene_chain_auto_mode("NextBar");
  startChainAt(0);
  track->quantizeMode = 1;
  track->isRecording.store(true);
  track->continuousOverdub = true;
  song->process_scene_chain_same_scene_boundary_(0, 1);
  // Stop and restart arrive as two separate runs in this order, not as one list of two requests.
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_EQ(runs[0].size(), 1u);
  EXPECT_EQ(runs[0][0].kind, SceneTimedActionKind::StopRecording);
  ASSERT_EQ(runs[1].size(), 1u);
  EXPECT_EQ(runs[1][0].kind, SceneTimedActionKind::StartRecording);
  EXPECT_TRUE(runs[1][0].overdubRestart);
  EXPECT_EQ(song->get_scene_chain_cursor(), 1);
  track->isRecording.store(false);
}

}  // namespace
}  // namespace tw
