#include "session/tracks/track.h"

#include <gtest/gtest.h>

#include <string>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "engine/metro.h"
#include "session/launch_rig.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"

namespace tw {
namespace {

using test::LaunchRig;

std::string ModeName(int mode) { return "quantize mode " + std::to_string(mode); }

// An armed track with an empty cell, fired while the song plays: modes 0 and 3 record at once,
// modes 1 and 2 wait for the bar; mode 1 takes are one bar long and mode 2 takes run on.
TEST(TrackLaunchTest, ArmedFireOnEmptyCellRecordsByQuantizeMode) {
  for (int mode = 0; mode <= 3; ++mode) {
    SCOPED_TRACE(ModeName(mode));
    LaunchRig rig(mode, 1);
    Track* t = rig.track();
    t->set_armed(true);
    rig.start_transport();
    rig.block();
    t->fire(false);
    const bool queued = mode == 1 || mode == 2;
    EXPECT_EQ(t->isRecording.load(), !queued);
    EXPECT_EQ(t->isTriggeredForRecording, queued);
    EXPECT_EQ(rig.queued_prearmed_start(t->id), queued);

    if (mode == 3) continue;  // mode 3 takes end by themselves at their random length
    rig.run_to_next_bar();
    ASSERT_TRUE(t->isRecording.load());
    EXPECT_FALSE(t->isTriggeredForRecording);
    Layer* take = LaunchRig::recording_layer(rig.cell());
    ASSERT_NE(take, nullptr);
    // The bar that starts a queued take already counts its first bar.
    if (queued) {
      EXPECT_DOUBLE_EQ(take->PlaybackBars.load(), 1.0);
      // The take captures from the block after the bar pass that started it.
      EXPECT_EQ(take->capturedFrames.load(), 0u);
      rig.block();
      EXPECT_EQ(take->capturedFrames.load(), static_cast<uint64_t>(LaunchRig::kBlock));
    }
    EXPECT_EQ(rig.queued(TimedAction::StopRecording, t->id), mode == 1 ? 1u : 0u);

    rig.run_to_next_bar();
    if (mode == 1) {
      EXPECT_FALSE(t->isRecording.load());
      EXPECT_FALSE(take->recording);
      EXPECT_TRUE(take->playing);
      EXPECT_TRUE(t->isPlaying.load());
      EXPECT_DOUBLE_EQ(take->PlaybackBars.load(), 1.0);
    } else {
      EXPECT_TRUE(t->isRecording.load());
      EXPECT_DOUBLE_EQ(take->PlaybackBars.load(), mode == 2 ? 2.0 : 1.0);
    }
  }
}

// Firing a recording armed track: mode 0 stops at once, modes 1 to 3 stop at the next bar.
TEST(TrackLaunchTest, FireWhileRecordingStopsByQuantizeMode) {
  for (int mode = 0; mode <= 3; ++mode) {
    SCOPED_TRACE(ModeName(mode));
    LaunchRig rig(mode, 1);
    Track* t = rig.track();
    t->set_armed(true);
    rig.start_transport();
    t->record();
    ASSERT_TRUE(t->isRecording.load());
    for (int i = 0; i < 40; ++i) rig.block();
    t->fire(false);
    if (mode == 0) {
      EXPECT_FALSE(t->isRecording.load());
      EXPECT_EQ(rig.queued(), 0u);
      continue;
    }
    EXPECT_TRUE(t->isRecording.load());
    EXPECT_TRUE(t->isTriggeredForRecording);
    EXPECT_EQ(rig.queued(TimedAction::StopRecording, t->id), 1u);
    rig.run_to_next_bar();
    EXPECT_FALSE(t->isRecording.load());
    EXPECT_FALSE(t->isTriggeredForRecording);
    EXPECT_TRUE(t->isPlaying.load()) << "the take plays on after its stop";
  }
}

// A playing armed track fired again overdubs: at once in modes 0 and 3, from the bar in 1 and 2.
TEST(TrackLaunchTest, ArmedFireWhilePlayingOverdubsByQuantizeMode) {
  for (int mode = 0; mode <= 3; ++mode) {
    SCOPED_TRACE(ModeName(mode));
    LaunchRig rig(mode, 1);
    Track* t = rig.track();
    ASSERT_NE(rig.add_material(), nullptr);
    rig.start_transport();
    ASSERT_TRUE(t->isPlaying.load());
    t->set_armed(true);
    t->fire(false);
    const bool queued = mode == 1 || mode == 2;
    EXPECT_EQ(t->isRecording.load(), !queued);
    EXPECT_EQ(rig.queued_prearmed_start(t->id), queued);
    if (mode == 3) continue;  // mode 3 takes end by themselves at their random length
    rig.run_to_next_bar();
    EXPECT_TRUE(t->isRecording.load());
    EXPECT_TRUE(t->isPlaying.load());
    EXPECT_EQ(LaunchRig::live_layers(rig.cell()), 2);
  }
}

// An unarmed stopped track with material: modes 1 and 2 start on the bar, 0 and 3 at once.
TEST(TrackLaunchTest, UnarmedFirePlaysByQuantizeMode) {
  for (int mode = 0; mode <= 3; ++mode) {
    SCOPED_TRACE(ModeName(mode));
    LaunchRig rig(mode, 2);
    Track* other = rig.track(1);
    rig.add_material(1);
    rig.start_transport();  // keeps the song playing; track 0 has nothing yet
    Track* t = rig.track();
    Layer* layer = rig.add_material(0);
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(t->isStopped);
    t->fire(false);
    const bool queued = mode == 1 || mode == 2;
    EXPECT_EQ(t->isPlaying.load(), !queued);
    EXPECT_EQ(t->isTriggeredForPlaying, queued);
    EXPECT_EQ(rig.queued(TimedAction::StartPlaying, t->id), queued ? 1u : 0u);
    rig.run_to_next_bar();
    EXPECT_TRUE(t->isPlaying.load());
    EXPECT_FALSE(t->isTriggeredForPlaying);
    EXPECT_TRUE(layer->playing);
    EXPECT_EQ(t->lastFiredSceneId, 0);
    EXPECT_TRUE(other->isPlaying.load());
  }
}

// Track::stop: modes 1 and 2 stop on the bar while the song plays; modes 0 and 3 stop at once.
TEST(TrackLaunchTest, StopByQuantizeMode) {
  for (int mode = 0; mode <= 3; ++mode) {
    SCOPED_TRACE(ModeName(mode));
    LaunchRig rig(mode, 1);
    Track* t = rig.track();
    rig.add_material();
    rig.start_transport();
    ASSERT_TRUE(t->isPlaying.load());
    rig.block();
    t->stop();
    const bool queued = mode == 1 || mode == 2;
    EXPECT_EQ(t->isPlaying.load(), queued);
    EXPECT_EQ(rig.queued(TimedAction::StopPlaying, t->id), queued ? 1u : 0u);
    rig.run_to_next_bar();
    EXPECT_FALSE(t->isPlaying.load());
    EXPECT_TRUE(t->isStopped);
  }
}

TEST(TrackLaunchTest, SecondUnarmedFireBeforeTheBarCancelsThePendingStart) {
  LaunchRig rig(2, 1);
  Track* t = rig.track();
  rig.add_material();
  rig.song->transportRunning.store(true);
  t->fire(false);
  ASSERT_TRUE(t->isTriggeredForPlaying);
  t->fire(false);
  EXPECT_FALSE(t->isTriggeredForPlaying);
  EXPECT_EQ(t->pendingCellScene, -1);
  EXPECT_EQ(rig.queued(), 0u);
}

TEST(TrackLaunchTest, CellFireWhileStoppedPlaysAtOnceButTrackFireWaitsForTheBar) {
  LaunchRig rig(1, 2);
  rig.add_material(0);
  rig.add_material(1);
  rig.track(0)->fire(true);
  EXPECT_TRUE(rig.track(0)->isPlaying.load());
  rig.track(1)->fire(false);
  EXPECT_FALSE(rig.track(1)->isPlaying.load());
  EXPECT_TRUE(rig.track(1)->isTriggeredForPlaying);
  EXPECT_EQ(rig.queued(TimedAction::StartPlaying, rig.track(1)->id), 1u);
}

TEST(TrackLaunchTest, ReturnTrackFireDoesNothing) {
  LaunchRig rig(0, 0);
  Track* ret = rig.song->add_track(1000, 0, 0, false);
  ret->set_type(3);
  ret->fire(false);
  EXPECT_TRUE(ret->isStopped);
  EXPECT_FALSE(ret->isPlaying.load());
  EXPECT_EQ(rig.queued(), 0u);
}

// Mode 1 with continuous overdub: the bar that ends a take starts the next one in the same pass.
TEST(TrackLaunchTest, ContinuousOverdubInModeOneRestartsEveryBar) {
  LaunchRig rig(1, 1);
  Track* t = rig.track();
  t->set_armed(true);
  t->set_continuous_overdub(true);
  rig.start_transport();
  t->fire(false);
  rig.run_to_next_bar();
  ASSERT_TRUE(t->isRecording.load());
  EXPECT_EQ(rig.queued(TimedAction::StopRecording, t->id), 1u);
  EXPECT_EQ(rig.queued(TimedAction::StartRecording, t->id), 1u);
  Layer* first = LaunchRig::recording_layer(rig.cell());
  rig.run_to_next_bar();
  ASSERT_TRUE(t->isRecording.load());
  Layer* second = LaunchRig::recording_layer(rig.cell());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->recording);
  EXPECT_EQ(rig.queued(TimedAction::StopRecording, t->id), 1u);
  EXPECT_EQ(rig.queued(TimedAction::StartRecording, t->id), 1u);
  // Overdub off withdraws the restart; the take still ends at the bar.
  t->toggle_overdub();
  EXPECT_EQ(rig.queued(TimedAction::StartRecording, t->id), 0u);
  rig.run_to_next_bar();
  EXPECT_FALSE(t->isRecording.load());
}

TEST(TrackLaunchTest, PrearmedRecordingOfADisarmedTrackIsDroppedAtTheBar) {
  LaunchRig rig(1, 1);
  Track* t = rig.track();
  t->set_armed(true);
  rig.start_transport();
  t->fire(false);
  ASSERT_TRUE(t->isTriggeredForRecording);
  t->set_armed(false);
  rig.run_to_next_bar();
  EXPECT_FALSE(t->isRecording.load());
  EXPECT_FALSE(t->isTriggeredForRecording);
  EXPECT_EQ(LaunchRig::live_layers(rig.cell()), 0);
  EXPECT_EQ(rig.queued(), 0u);
}

TEST(TrackLaunchTest, CancelTriggeredRecordingWithdrawsTheQueuedStart) {
  LaunchRig rig(2, 1);
  Track* t = rig.track();
  t->set_armed(true);
  rig.start_transport();
  t->fire(false);
  ASSERT_EQ(rig.queued(TimedAction::StartRecording, t->id), 1u);
  t->cancel_triggered_recording();
  EXPECT_FALSE(t->isTriggeredForRecording);
  EXPECT_EQ(t->pendingRecordScene, -1);
  EXPECT_EQ(rig.queued(), 0u);
  rig.run_to_next_bar();
  EXPECT_FALSE(t->isRecording.load());
}

TEST(TrackLaunchTest, ModeTwoOverdubOffQueuesTheStop) {
  LaunchRig rig(2, 1);
  Track* t = rig.track();
  t->set_armed(true);
  t->set_continuous_overdub(true);
  rig.start_transport();
  t->record();
  ASSERT_TRUE(t->isRecording.load());
  t->toggle_overdub();
  EXPECT_FALSE(t->continuousOverdub);
  EXPECT_EQ(rig.queued(TimedAction::StopRecording, t->id), 1u);
  rig.run_to_next_bar();
  EXPECT_FALSE(t->isRecording.load());
}

TEST(TrackLaunchTest, BarTriggerGrowsRecordingLayersOnlyInModesOneAndTwo) {
  for (int mode = 0; mode <= 3; ++mode) {
    SCOPED_TRACE(ModeName(mode));
    LaunchRig rig(mode, 1);
    Track* t = rig.track();
    t->record();
    Layer* take = LaunchRig::recording_layer(rig.cell());
    ASSERT_NE(take, nullptr);
    const double before = take->PlaybackBars.load();
    const uint64_t revision = take->get_phase_revision();
    t->bar_trigger();
    t->bar_trigger();
    const bool grows = mode == 1 || mode == 2;
    EXPECT_DOUBLE_EQ(take->PlaybackBars.load(), grows ? before + 2.0 : before);
    EXPECT_EQ(take->get_phase_revision() > revision, grows);
  }
}

TEST(TrackLaunchTest, UndoOfTheOnlyLayerStopsTheTrackAndRedoBringsItBack) {
  LaunchRig rig(0, 1);
  Track* t = rig.track();
  Layer* layer = rig.add_material();
  rig.start_transport();
  ASSERT_TRUE(t->isPlaying.load());
  t->undo_track();
  EXPECT_TRUE(layer->slotFree);
  EXPECT_TRUE(t->isStopped);
  EXPECT_FALSE(t->isPlaying.load());
  EXPECT_TRUE(t->redo_track());
  EXPECT_FALSE(layer->slotFree);
  EXPECT_TRUE(layer->playing);
  EXPECT_FALSE(t->redo_track());
  // An empty cell is left alone.
  LaunchRig empty(0, 1);
  empty.track()->undo_track();
  EXPECT_EQ(LaunchRig::live_layers(empty.cell()), 0);
}

// Track 0 on scene 0 of an empty song records the master clip while the song is stopped; the
// second fire ends the take, starts the metronome and asks the core for transport play.
TEST(TrackLaunchTest, MasterClipTakeStartsTheMetronome) {
  CreateUiBuses();
  {
    LaunchRig rig(0, 1, 0);
    rig.song->masterClipId = -1;
    Track* t = rig.track();
    t->fire(false);
    EXPECT_FALSE(t->isRecording.load()) << "an unarmed track 0 ignores the master-clip fire";
    t->set_armed(true);
    t->fire(false);
    ASSERT_TRUE(t->isRecording.load());
    for (int i = 0; i < 50; ++i) {
      for (Track* tr : *rig.song->get_track_snapshot()) tr->process(LaunchRig::kBlock, nullptr, 0);
    }
    t->fire(false);
    EXPECT_FALSE(t->isRecording.load());
    EXPECT_TRUE(rig.song->metro->playing.load());
    EXPECT_TRUE(t->isPlaying.load());
  }
  DestroyUiBuses();
}

// A stopped take of an armed track while the song is stopped posts transport play with the
// launch marked as handled.
TEST(TrackLaunchTest, StoppedTakeWhileStoppedAsksForTransportPlay) {
  CreateUiBuses();
  {
    LaunchRig rig(0, 1);
    Track* t = rig.track();
    t->set_armed(true);
    rig.add_material();
    rig.song->fire_pending_tracks(false);  // the track plays its cell; the transport stays off
    rig.song->transportRunning.store(false);
    t->record();
    ASSERT_TRUE(t->isRecording.load());
    {
      CoreCommandBusRef bus = AcquireCoreCommandBus();
      CoreCommand drop;
      while (bus->tryPop(drop)) ReleaseCoreCommand(drop);
    }
    t->fire(false);
    EXPECT_FALSE(t->isRecording.load());
    bool sawPlay = false;
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    CoreCommand c;
    while (bus->tryPop(c)) {
      if (const auto* play = c.getIf<cmd::TransportPlay>()) sawPlay = play->fromLaunch == 1;
      ReleaseCoreCommand(c);
    }
    EXPECT_TRUE(sawPlay);
  }
  DestroyUiBuses();
}

TEST(TrackLaunchTest, ForceStopStopsRecordingAndPlaybackAtOnce) {
  LaunchRig rig(1, 1);
  Track* t = rig.track();
  rig.add_material();
  rig.start_transport();
  t->record();
  ASSERT_TRUE(t->isRecording.load());
  const int32_t before = t->discontinuityCounter.load();
  t->force_stop(true);
  EXPECT_TRUE(t->isStopped);
  EXPECT_FALSE(t->isPlaying.load());
  EXPECT_FALSE(t->isRecording.load());
  EXPECT_EQ(t->discontinuityCounter.load(), before + 1);
  EXPECT_TRUE(t->effectTailRequest.load());
}

TEST(TrackLaunchTest, OperationsWithoutACellLogAndChangeNothing) {
  LaunchRig rig(1, 1);
  Track* t = rig.track();
  t->currentSceneIndex = 99;
  t->set_armed(true);
  rig.song->transportRunning.store(true);
  t->fire(false);
  t->record();
  t->stop_recording();
  t->bar_trigger();
  t->undo_track();
  EXPECT_FALSE(t->redo_track());
  EXPECT_FALSE(t->isRecording.load());
  EXPECT_EQ(rig.queued(), 0u);
}

}  // namespace
}  // namespace tw
