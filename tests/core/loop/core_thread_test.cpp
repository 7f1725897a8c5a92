/*
 * Tests a core thread's life cycle and the deferred state it carries. Some tests start real
 * threads on the rig's song and talk to the running loop only through posted commands: a
 * substituted undo handler copies the open gesture id into atomics that the test thread polls.
 * Others work on the rig's own core directly from the test thread, filling its pending lists and
 * then checking what is kept, merged or cleared. The handler must be in place before a question is
 * posted, and the loop must be running to answer it.
 */
#include "core/loop/core_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "core/loop/core_clock.h"
#include "core/loop/core_dispatch.h"
#include "core/loop/core_loop.h"
#include "core/history/session_history.h"
#include "support/core_loop_rig.h"
#include "support/log_capture.h"

namespace tw {
namespace {

using test::CoreLoopRig;

// The keys of a dirty list, front first.
std::vector<uint64_t> KeysOf(const DirtyKeyQueue& queue) {
  std::vector<uint64_t> keys;
  for (size_t i = 0; i < queue.size(); ++i) keys.push_back(queue.at(i));
  return keys;
}

// What the running loop reports about its history: the open gesture id, read by a handler that
// the test installs on the session undo command.
std::atomic<uint64_t> gReportedGesture{0};
// Counts answers, because the id alone can't show that a new one arrived: two questions in a row
// may both report 7.
std::atomic<int> gReports{0};

// The id is stored before the count goes up, so a waiter that sees the new count reads the id
// belonging to that answer or a later one.
CoreDispatchResult ReportGesture(CoreDispatchContext& ctx, CoreCommand&) {
  gReportedGesture.store(ctx.loop.history().currentGestureId());
  gReports.fetch_add(1);
  return CoreDispatchResult::kDone;
}

class CoreThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler table outlives a single test, so the replaced handler is kept for TearDown to
    // put back.
    previous_ = SetCoreCommandHandlerForTesting(kCoreCommandAlternative<cmd::SessionUndo>, &ReportGesture);
    gReports.store(0);
  }
  void TearDown() override { SetCoreCommandHandlerForTesting(kCoreCommandAlternative<cmd::SessionUndo>, previous_); }

  // A core thread on the rig's song that runs with the real clock.
  std::unique_ptr<CoreThread> makeCore() {
    // The core gets raw pointers into the rig. A core held by a test body is destroyed before the
    // fixture's rig, so those pointers stay valid while its thread runs.
    return std::make_unique<CoreThread>(&rig.song(), &rig.audio(), nullptr, SystemCoreClock());
  }

  // Asks the running loop for its open gesture and waits (real time, bounded) for the answer.
  uint64_t askGesture() {
    // Read before posting; if it were read afterwards, a quick answer could already be counted and
    // the wait would run to its limit.
    const int before = gReports.load();
    EXPECT_TRUE(rig.post(CoreCommand(cmd::SessionUndo{})));
    // At most 5000 sleeps of 1 ms, so a loop that never answers costs about five seconds or
    // somewhat more instead of hanging the test.
    for (int i = 0; i < 5000 && gReports.load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A non-fatal check, since ASSERT can't be used in a function that returns a value. After a
    // timeout the id returned is left over from an earlier answer.
    EXPECT_GT(gReports.load(), before) << "the loop answered";
    return gReportedGesture.load();
  }

  void openGesture(uint64_t id) {
    cmd::UndoGestureBegin begin;
    begin.gestureId = id;
    ASSERT_TRUE(rig.post(CoreCommand(begin)));
  }

  CoreLoopRig rig;
  CoreCommandHandler previous_ = nullptr;
};

TEST_F(CoreThreadTest, SecondResumeWhileRunningStartsNoSecondThread) {
  test::LogCapture log;
  auto core = makeCore();
  int starts = 0;
  core->setThreadStarterForTesting([&starts](std::function<void()> body) {
    ++starts;
    return std::thread(std::move(body));
  });
  EXPECT_TRUE(core->resumePreservingDeferredState());
  // Resuming a running core still reports success; only the starter count and the log line show
  // that nothing was started.
  EXPECT_TRUE(core->resumePreservingDeferredState());
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(core->isRunning());
  core->stop();
  EXPECT_FALSE(core->isRunning());
  EXPECT_NE(log.Finish().find("[DIAG] CoreThreadResume skipped alreadyRunning=1"), std::string::npos);
}

TEST_F(CoreThreadTest, FailedThreadStartClearsRunningAndTheNextResumeStarts) {
  test::LogCapture log;
  auto core = makeCore();
  int attempts = 0;
  core->setThreadStarterForTesting([&attempts](std::function<void()> body) {
    // Only the first attempt throws, with the kind of exception std::thread itself raises when the
    // system can't create a thread. The second attempt starts a real one.
    if (++attempts == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  EXPECT_FALSE(core->resumePreservingDeferredState());
  EXPECT_FALSE(core->isRunning()) << "a thread that never started is not reported as running";
  EXPECT_TRUE(core->resumePreservingDeferredState());
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(core->isRunning());
  core.reset();  // the destructor stops and joins
  EXPECT_NE(log.Finish().find("[DIAG] CoreThreadResume failed"), std::string::npos);
}

TEST_F(CoreThreadTest, WaitForSuspendedOnAStoppedCoreReturnsAtOnce) {
  auto core = makeCore();
  // With no thread to park, the wait counts as successful and must leave no request behind that
  // would affect a later run.
  EXPECT_TRUE(core->waitForSuspended());
  EXPECT_FALSE(core->suspendRequested.load());
}

TEST_F(CoreThreadTest, WaitForSuspendedGivesUpAfterTwoSecondsOnALoopThatNeverParks) {
  test::FakeCoreClock clock;
  CoreThread core(&rig.song(), &rig.audio(), nullptr, clock);
  // A thread that keeps running but never reaches a pass head.
  core.setThreadStarterForTesting([&core](std::function<void()>) {
    return std::thread([&core] {
      while (core.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  ASSERT_TRUE(core.resumePreservingDeferredState());
  const int64_t start = clock.nowNs();
  EXPECT_FALSE(core.waitForSuspended());
  // Measured in nanoseconds on the fake clock: 2'000'000'000 is the two-second limit.
  EXPECT_GE(clock.nowNs() - start, 2'000'000'000);
  EXPECT_FALSE(core.suspendRequested.load()) << "the request is withdrawn";
  core.stop();
}

TEST_F(CoreThreadTest, StopAndRestartLosesTheHistoryWhileTheSuspendHandshakeKeepsIt) {
  auto core = makeCore();
  ASSERT_TRUE(core->resumePreservingDeferredState());
  openGesture(7);
  EXPECT_EQ(askGesture(), 7u);

  ASSERT_TRUE(core->waitForSuspended());
  EXPECT_TRUE(core->suspendAcknowledged.load());
  // The parked loop handles commands again only after the request is withdrawn, so this must come
  // before the next question.
  core->clearSuspendRequest();
  EXPECT_EQ(askGesture(), 7u) << "the parked loop kept its history";

  core->stop();
  ASSERT_TRUE(core->resumePreservingDeferredState());
  // Gesture 7 was never closed, so 0 here can only come from the new run's fresh history.
  EXPECT_EQ(askGesture(), 0u) << "a new run starts with an empty history";

  EXPECT_TRUE(core->suspendPreservingDeferredState());
  // The first call stopped the core, so the second finds nothing running and returns false.
  EXPECT_FALSE(core->suspendPreservingDeferredState());
  ASSERT_TRUE(core->resumePreservingDeferredState());
  openGesture(9);
  EXPECT_EQ(askGesture(), 9u);
  core->requestStop();
  EXPECT_TRUE(core->join());
  EXPECT_FALSE(core->isRunning());
}

TEST_F(CoreThreadTest, EndOfARunReleasesTheClipsTheHistoryHeld) {
  CoreThread& core = rig.core();
  {
    // The loop is built on the test thread without starting one; leaving the scope ends the run.
    CoreLoop run(core);
    core.historyReferencesClips.store(true);
    EXPECT_TRUE(core.historyHoldsMaterial());
  }
  EXPECT_FALSE(core.historyHoldsMaterial()) << "no history outlives its run, so nothing may block the clip purge";
}

TEST_F(CoreThreadTest, DirtyListsKeepOneEntryPerTrackAndPerCell) {
  CoreThread& core = rig.core();
  core.markTrackStateDirty_(3);
  core.markTrackStateDirty_(3);
  core.markTrackStateDirty_(4);
  core.markSceneLayersDirty_(3, 1);
  core.markSceneLayersDirty_(3, 1);
  core.markSceneLayersDirty_(3, 2);
  // A negative track is accepted as a key too. The track fills the upper 32 bits and the scene the
  // lower, so -2 and 0 give 0xFFFFFFFE in the upper half and zeros below.
  core.markSceneLayersDirty_(-2, 0);
  EXPECT_EQ(KeysOf(core.pendingTrackStateDirty), (std::vector<uint64_t>{TrackStateDirtyKey(3), TrackStateDirtyKey(4)}));
  EXPECT_EQ(KeysOf(core.pendingSceneLayersDirty),
            (std::vector<uint64_t>{SceneLayersDirtyKey(3, 1), SceneLayersDirtyKey(3, 2), 0xFFFFFFFE00000000ull}));

  core.clearPendingUiSnapshotDirtyForStructureChange_("track-delete");
  EXPECT_TRUE(core.pendingTrackStateDirty.empty());
  EXPECT_TRUE(core.pendingSceneLayersDirty.empty());
}

TEST_F(CoreThreadTest, ClearingDeferredStateWithNothingPendingLogsNothing) {
  test::LogCapture log;
  rig.core().clearDeferredState_();
  EXPECT_EQ(log.Finish().find("DeferredStateCleared"), std::string::npos);
}

TEST_F(CoreThreadTest, ClearingDeferredStateEmptiesEveryList) {
  CoreThread& core = rig.core();
  PendingPluginLoad load;
  load.trackId = 1;
  load.slot = 0;
  load.projectRestore = true;
  core.pendingPluginLoads.push_back(load);
  // The count is a separate atomic beside the list, so the test sets it by hand to match the one
  // load pushed directly.
  core.pendingPluginLoadCount.store(1);
  PendingPluginGuiOpen open;
  open.trackId = 1;
  open.slot = 0;
  core.pendingPluginGuiOpens.push_back(open);
  core.markTrackStateDirty_(1);
  core.markSceneLayersDirty_(1, 0);
  core.pendingLayerPlaybackPhaseAcks.emplace_back();
  core.followArmSelection.trackId = 1;
  core.setPendingProjectRestorePrepared();
  core.clearDeferredState_();
  EXPECT_TRUE(core.pendingPluginLoads.empty());
  EXPECT_EQ(core.pendingPluginLoadCount.load(), 0u);
  EXPECT_TRUE(core.pendingPluginGuiOpens.empty());
  EXPECT_TRUE(core.pendingTrackStateDirty.empty());
  EXPECT_TRUE(core.pendingSceneLayersDirty.empty());
  EXPECT_TRUE(core.pendingLayerPlaybackPhaseAcks.empty());
  // -1 means no track is being followed; track 1 was set above.
  EXPECT_EQ(core.followArmSelection.trackId, -1);
  EXPECT_FALSE(core.pendingProjectRestorePrepared.load());
}

}  // namespace
}  // namespace tw
