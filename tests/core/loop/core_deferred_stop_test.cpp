/*
 * Tests a transport stop that is spread over several core-loop passes. Beginning the stop takes
 * the song's queued timed actions, stepping it resets tracks and releases those actions, and
 * publishing its completion ends the busy state. The first tests call these steps directly on the
 * core thread in that order, while two later ones let the rig's loop drive them and watch posted
 * commands wait. The last two check the stall limit and the log text.
 */
#include "core/loop/core_deferred_stop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/log_capture.h"

namespace tw {
namespace {

using test::CoreLoopRig;

// Eight tracks, the fourth a record-monitor track, and three queued timed actions.
class DeferredStopTest : public ::testing::Test {
 protected:
  DeferredStopTest() : rig(8, 2) {
    rig.song().tracks[3]->set_is_record_monitor(true);
    // The raw pointers are handed over here and the tests never delete them; the stop later counts
    // them as deleted queues.
    for (int i = 0; i < 3; ++i) rig.song().queue_timed_action(new TimedAction(TimedAction::StartPlaying, i, 1));
  }

  // Takes the song's own mutex, as the queue is guarded by it, and counts what still belongs to
  // the song rather than to the stop.
  size_t songQueue() {
    std::lock_guard lock(rig.song().timedActionMutex);
    return rig.song().timedActions.size();
  }

  CoreLoopRig rig;
};

TEST_F(DeferredStopTest, RunningEngineDoesOneUnitPerRenderedPassAndPublishesAfterTheGate) {
  CoreThread& core = rig.core();
  // Ten units of work follow: eight tracks less the record monitor, plus three queued actions.
  core.beginDeferredTransportStop_();
  EXPECT_TRUE(core.deferredTransportStopBusy());
  EXPECT_EQ(songQueue(), 0u) << "the queued actions now belong to the stop";
  EXPECT_EQ(core.deferredTransportStop().deferredTransportStopQueues.size(), 3u);

  EXPECT_FALSE(core.stepDeferredTransportStop_(false, 1)) << "the first unit waits for a rendered pass";
  EXPECT_EQ(core.deferredTransportStop().resetTracks, 0u);

  int passes = 0;
  bool completed = false;
  // The cap of 20 keeps a stop that never completes from hanging the test; the count of passes
  // then fails below.
  while (!completed && passes < 20) {
    ++passes;
    completed = core.stepDeferredTransportStop_(true, 1);
  }
  EXPECT_EQ(passes, 10) << "7 track resets and 3 releases, one per pass";
  const DeferredTransportStopCompletion& done = core.deferredTransportStop().completion;
  EXPECT_EQ(done.resetTracks, 7u);
  EXPECT_EQ(done.deletedQueues, 3u);
  EXPECT_NE(done.worstTrackId, 3) << "the record-monitor track is never reset";
  EXPECT_TRUE(core.deferredTransportStopBusy()) << "complete but not yet published";

  struct Publish {
    bool rendered;
    uint64_t depth;
    bool published;
  };
  // The completing pass itself is gated; then a pass must render and leave the ring at its lead.
  const Publish publishes[] = {{true, 4, false}, {false, 4, false}, {true, 1, false}, {true, 2, true}};
  // The rows run in order against the same stop, with a lead of 2. Row two has enough depth but no
  // rendered pass, row three renders but leaves depth 1, and row four renders with depth 2 and so
  // publishes.
  for (const Publish& p : publishes) {
    EXPECT_EQ(core.publishDeferredTransportStopCompletion_(true, p.rendered, p.depth, 2), p.published);
  }
  EXPECT_FALSE(core.deferredTransportStopBusy());
}

TEST_F(DeferredStopTest, StoppedEngineCompletesAndPublishesInOneCall) {
  CoreThread& core = rig.core();
  core.beginDeferredTransportStop_();
  // With 0 as the second argument one call does the whole job, and no rendered pass is needed.
  EXPECT_TRUE(core.stepDeferredTransportStop_(false, 0));
  // The gate does not apply here: the completion is published straight after the completing step,
  // at depth 0.
  EXPECT_TRUE(core.publishDeferredTransportStopCompletion_(false, false, 0, 0));
  EXPECT_FALSE(core.deferredTransportStopBusy());
}

TEST_F(DeferredStopTest, SecondBeginDuringAStopChangesNothing) {
  CoreThread& core = rig.core();
  core.beginDeferredTransportStop_();
  // If the second begin took the queue again, the song would hold 0 actions instead of 1.
  rig.song().queue_timed_action(new TimedAction(TimedAction::StartPlaying, 0, 1));
  core.beginDeferredTransportStop_();
  EXPECT_EQ(songQueue(), 1u) << "the action queued after the stop began stays with the song";
  EXPECT_EQ(core.deferredTransportStop().deferredTransportStopQueues.size(), 3u);
}

TEST_F(DeferredStopTest, ClearingDeferredStateMidStopReleasesTheQueuedActions) {
  CoreThread& core = rig.core();
  core.beginDeferredTransportStop_();
  // One unit out of ten leaves work behind, so the clear really happens in the middle of a stop.
  ASSERT_FALSE(core.stepDeferredTransportStop_(true, 1));
  core.clearDeferredState_();
  EXPECT_FALSE(core.deferredTransportStopBusy());
  EXPECT_TRUE(core.deferredTransportStop().deferredTransportStopQueues.empty());
}

TEST_F(DeferredStopTest, StoppedLoopPublishesInThePassAndTakesQueuedCommandsInTheNext) {
  rig.runPasses(1);
  // Drops the events of the first pass, so that the search below sees just those of the stop.
  rig.takeEvents();
  rig.core().beginDeferredTransportStop_();
  ASSERT_TRUE(rig.post(CoreCommand(cmd::TrackMute{})));
  rig.runPasses(1);
  EXPECT_FALSE(rig.core().deferredTransportStopBusy());
  EXPECT_EQ(rig.queuedCommands(), 1u) << "commands wait while the stop is under way";
  bool stoppedPublished = false;
  for (const UiEvent& e : rig.takeEvents()) {
    if (const TransportChanged* t = e.getIf<TransportChanged>()) stoppedPublished = stoppedPublished || !t->playing;
  }
  EXPECT_TRUE(stoppedPublished);
  // Eight, not seven: the record-monitor track is marked dirty too, although it is not reset.
  EXPECT_EQ(rig.core().pendingTrackStateDirty.size(), 8u) << "every track waits for the next flush";
  rig.runPasses(1);
  EXPECT_EQ(rig.queuedCommands(), 0u);
  EXPECT_TRUE(rig.core().pendingTrackStateDirty.empty());
}

TEST_F(DeferredStopTest, StalledCallbackFinishesTheStopAfterTheStallLimit) {
  test::LogCapture log;
  rig.setEngineRunning(true, 48000.0, 256);
  rig.runPasses(1);
  // The callback never runs: the ring stays full and no block can be rendered.
  rig.audio().outputWriteIndex.store(AudioServer::kRingSize);
  rig.core().beginDeferredTransportStop_();
  ASSERT_TRUE(rig.post(CoreCommand(cmd::TrackMute{})));

  rig.runPasses(1);
  rig.clock().advanceMs(900);
  rig.runPasses(1);
  EXPECT_TRUE(rig.core().deferredTransportStopBusy()) << "below one second the stop still waits";
  EXPECT_EQ(rig.queuedCommands(), 1u);

  // 900 + 200 = 1100 ms passes the limit, which is the one-second floor for 256 frames at 48 kHz.
  rig.clock().advanceMs(200);
  rig.runPasses(1);
  EXPECT_FALSE(rig.core().deferredTransportStopBusy());
  rig.runPasses(1);
  EXPECT_EQ(rig.queuedCommands(), 0u) << "commands flow again";
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] TransportStopDeferred stalled"), std::string::npos);
  // The stall ends the waiting, not the work: the seven resets are still done.
  EXPECT_NE(text.find("[DIAG] TransportStopDeferred complete=1 resetTracks=7"), std::string::npos);
}

TEST(DeferredStopStallLimit, IsTwiceTheFullRingPlayTimeAndAtLeastOneSecond) {
  struct Case {
    double rate;
    uint64_t frames;
    int64_t ns;
  } cases[] = {
      {48000.0, 256, 1'000'000'000},        // 0.34 s of ring: the floor
      {44100.0, 4096, 5'944'308'390},       // 2 x 32 x 4096 / 44100 s
      {0.0, 256, 1'000'000'000},            // unknown rate
      {48000.0, 0, 1'000'000'000},          // unknown block length
  };
  for (const Case& c : cases) {
    // The tolerance of 1000 ns absorbs floating-point rounding.
    EXPECT_NEAR(static_cast<double>(DeferredStopStallLimitNs(c.rate, c.frames)), static_cast<double>(c.ns), 1000.0)
        << c.rate << " Hz, " << c.frames << " frames";
  }
}

TEST(DeferredStopLog, WorstTrackIsMinusOneWhenNoTrackWasReset) {
  // With no tracks the release of the single action is the whole stop, so no track can be named as
  // the slowest.
  CoreLoopRig rig(0, 2);
  test::LogCapture log;
  rig.song().queue_timed_action(new TimedAction(TimedAction::StartPlaying, 0, 1));
  rig.core().beginDeferredTransportStop_();
  ASSERT_TRUE(rig.core().stepDeferredTransportStop_(false, 0));
  ASSERT_TRUE(rig.core().publishDeferredTransportStopCompletion_(false, false, 0, 0));
  EXPECT_NE(log.Finish().find("deletedQueues=1 worstTrackId=-1"), std::string::npos);
}

}  // namespace
}  // namespace tw
