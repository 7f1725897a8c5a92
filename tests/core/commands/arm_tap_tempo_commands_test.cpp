#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/command_handler_fixture.h"
#include "core/loop/core_thread.h"
#include "records/session_modes.h"
#include "session/song/timed_action.h"
#include "support/allocation_count.h"
#include "support/counted_core_handler.h"

namespace tw {
namespace {

using test::CommandHandlerTest;

class ArmBehaviorTest : public CommandHandlerTest {
 protected:
  ArmBehaviorTest() : CommandHandlerTest(4, 4) {}

  void setMode(int mode) {
    static int wanted = 0;
    wanted = mode;
    setPreferences([](SongSettings& s) { s.armBehavior = wanted; });
  }
  Track* track(int i) { return song().tracks[static_cast<size_t>(i)]; }
  void select(int i) {
    for (Track* t : song().tracks) t->set_selected(false);
    Track* t = i >= 0 ? track(i) : nullptr;
    if (t) t->set_selected(true);
    rig_.core().applyArmBehaviorOnSelect_(t);
  }
  std::vector<int> armed() {
    std::vector<int> out;
    for (const Track* t : song().tracks) out.push_back(t->armed);
    return out;
  }
};

TEST_F(ArmBehaviorTest, FollowSelectionArmsTheSelectedTrackAndGivesTheLastOneItsArmBack) {
  setMode(2);
  track(3)->set_armed(true);
  select(0);
  EXPECT_EQ(armed(), (std::vector<int>{1, 0, 0, 1}));
  select(1);
  EXPECT_EQ(armed(), (std::vector<int>{0, 1, 0, 1}));
  // A track armed before it was followed stays armed when left.
  select(3);
  select(2);
  EXPECT_EQ(armed(), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(rig_.core().followArmSelection.trackId, track(2)->id);
}

TEST_F(ArmBehaviorTest, FollowSelectionKeepsAnArmTheUserSetWhileFollowed) {
  setMode(2);
  select(0);
  // The user disarms and re-arms it by hand: leaving it keeps the arm.
  track(0)->set_armed(true);
  rig_.core().noteManualArmOfFollowedTrack_(track(0));
  select(1);
  EXPECT_EQ(armed(), (std::vector<int>{1, 1, 0, 0}));
}

TEST_F(ArmBehaviorTest, FollowSelectionOfAReturnTrackFollowsNothing) {
  setMode(2);
  select(0);
  track(2)->set_type(TrackType::kReturn);
  select(2);
  EXPECT_EQ(armed(), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(rig_.core().followArmSelection.trackId, -1);
  EXPECT_FALSE(rig_.core().followArmSelection.holdsAnything());
}

TEST_F(ArmBehaviorTest, ExclusiveArmsOnlyTheSelectedTrackAndDropsTheOthersRecordTriggers) {
  setMode(1);
  track(1)->set_armed(true);
  track(2)->set_armed(true);
  track(2)->set_triggered_for_recording(true);
  auto* recordStart = new TimedAction(TimedAction::StartRecording, track(2)->id, 0, true);
  recordStart->prearmed = true;  // a record trigger, as a quantised record launch queues it
  song().queue_timed_action(recordStart);
  song().queue_timed_action(new TimedAction(TimedAction::StartPlaying, track(2)->id, 0, true));
  select(0);
  EXPECT_EQ(armed(), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_FALSE(track(2)->isTriggeredForRecording);
  std::lock_guard lock(song().timedActionMutex);
  ASSERT_EQ(song().timedActions.size(), 1u);
  EXPECT_EQ(song().timedActions[0]->type, TimedAction::StartPlaying);
}

TEST_F(ArmBehaviorTest, ManualLeavesArmsAloneAndForgetsAFollowedTrack) {
  setMode(2);
  select(0);
  setMode(0);
  select(1);
  EXPECT_EQ(armed(), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_FALSE(rig_.core().followArmSelection.holdsAnything());
}

TEST_F(ArmBehaviorTest, DeletingTheFollowedTrackMovesTheFollowToTheNewSelection) {
  setMode(2);
  song().store_selected_track(track(1));
  select(1);
  cmd::TrackDelete p;
  p.trackId = track(1)->id;
  run(CoreCommand(p));
  Track* selected = song().get_selected_track();
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(selected->armed, 1);
  EXPECT_EQ(rig_.core().followArmSelection.trackId, selected->id);
}

// Arming or disarming a track by hand reads the arm behaviour from the published preferences
// without copying them, and notes a manual change of the followed track in fields: the core
// thread neither allocates nor frees for it, in every arm behaviour.
TEST_F(ArmBehaviorTest, ArmingByHandNeitherAllocatesNorFreesOnTheCoreThread) {
  {
    const int a = gCountedAllocations.load();
    tCountAllocations = true;
    delete new int(1);
    tCountAllocations = false;
    ASSERT_EQ(gCountedAllocations.load() - a, 1) << "the allocation counter is not installed";
  }
  struct Case {
    const char* name;
    int mode;
    int trackIndex;  // the toggled track; track 0 is selected (and followed in mode 2)
  };
  const Case cases[] = {
      {"follow selection, the followed track", 2, 0},
      {"follow selection, another track", 2, 1},
      {"exclusive", 1, 0},
      {"manual", 0, 2},
  };
  {
    // The arm handler alone: the publication of the track's state after the batch is not part of it.
    test::CountedCoreHandler counted(kCoreCommandAlternative<cmd::TrackSetArmed>);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      setMode(c.mode);
      select(0);
      counted.reset();
      for (const bool arm : {false, true, false, true}) {
        run(CoreCommand(cmd::TrackSetArmed{.trackId = track(c.trackIndex)->id, .armed = static_cast<uint8_t>(arm)}));
        EXPECT_EQ(track(c.trackIndex)->armed, arm ? 1 : 0);
      }
      EXPECT_EQ(counted.allocations(), 0);
      EXPECT_EQ(counted.frees(), 0);
    }
  }
  // A manual change of the followed track is still noted: leaving it keeps the user's arm, and
  // the next followed track is saved with the arm it had before the follow.
  setMode(2);
  select(0);
  run(CoreCommand(cmd::TrackSetArmed{.trackId = track(0)->id}));
  track(1)->set_armed(false);
  select(1);
  EXPECT_EQ(track(0)->armed, 0);
  EXPECT_EQ(track(1)->armed, 1);
  EXPECT_FALSE(rig_.core().armStateToPersist(track(1)->id, true));
}

TEST_F(ArmBehaviorTest, ChainPauseSetsTheFlagAndRewindStopsOnlyAPausedTransport) {
  cmd::SceneChainSetPaused paused;
  paused.paused = 1;
  run(CoreCommand(paused));
  EXPECT_TRUE(song().get_scene_chain_paused());

  cmd::SceneChainSetIds ids;
  ids.ids = HeapBox<std::vector<std::string>>::make(std::vector<std::string>{"sc1", "sc2", "sc3"});
  run(CoreCommand(ids));
  song().set_scene_chain_cursor(2);
  run(CoreCommand(cmd::SceneChainRewind{}));
  EXPECT_EQ(song().get_scene_chain_cursor(), 0);
  EXPECT_FALSE(rig_.core().deferredTransportStopBusy());

  run(CoreCommand(cmd::TransportPlay{}));
  run(CoreCommand(cmd::TransportPause{}));
  ASSERT_EQ(song().playState.load(), PlayState::kStopping);
  song().set_scene_chain_cursor(1);
  run(CoreCommand(cmd::SceneChainRewind{}));
  rig_.runPasses(3);
  EXPECT_EQ(song().playState.load(), PlayState::kStopped);
  EXPECT_EQ(song().get_scene_chain_cursor(), 0);
}

}  // namespace
}  // namespace tw
