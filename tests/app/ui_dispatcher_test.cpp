/*
 * Exercises the way work reaches the UI thread: posted callables, delayed calls, quit requests and
 * exception logging. The test's own thread is the UI thread, and short-lived workers play the
 * others. A worker is joined before the loop turns, so queued work can be inspected before
 * anything runs. Calls go through the free functions and the published hooks, or straight to the
 * app where a test must avoid running inline. Work is dropped, not postponed, when the runtime is
 * unpublished, the hook version has moved on or the app is shutting down.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/my_app.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "runtime/ui_dispatch.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

// A MyApp with only its dispatcher, hooks and a published runtime, as after start-up.
class DispatcherTest : public ::testing::Test {
 protected:
  // The dispatcher must exist before the hooks that lead to it are published, and the runtime is
  // marked as published last, because posts are dropped until then.
  void SetUp() override {
    app_ = std::make_unique<MyApp>();
    SetAppInstance(app_.get());
    ASSERT_TRUE(app_->CreateDispatcher());
    app_->PublishUiHooks();
    MyApp::UpdateRuntimeContext(app_.get(), true);
  }
  // Hooks and context go first, so that no free function can reach the dispatcher while it is
  // being destroyed.
  void TearDown() override {
    ClearRuntimeUiHooks();
    ClearRuntimeContext();
    SetAppInstance(nullptr);
    app_->DestroyDispatcher();
    app_.reset();
  }

  // Dispatches until done() holds (a generous safety bound keeps a broken test from hanging).
  bool RunUntil(const std::function<bool()>& done) {
    // Wakes the blocking iteration every 5 ms; without it the loop could sleep past the deadline.
    guint heartbeat = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                    nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(heartbeat);
    // Asked once more, so the result tells success from a timeout.
    return done();
  }

  // Posts from a worker thread and waits for it to finish posting.
  static void FromWorker(const std::function<void()>& fn) {
    std::thread worker(fn);
    worker.join();
  }

  // Order matters: the folder must exist before the variable names it, and both must be in place
  // before SetUp builds the app.
  test::ScopedTempDir dir_;
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
  std::unique_ptr<MyApp> app_;
};

TEST_F(DispatcherTest, PostToUiOnUiThreadRunsBeforeReturning) {
  bool ran = false;
  PostToUi([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(app_->postedCallbacks.empty());
}

TEST_F(DispatcherTest, PostToUiFromWorkerRunsLaterOnUiThreadInPostingOrder) {
  std::vector<int> order;
  bool allOnUi = true;
  const auto uiThread = std::this_thread::get_id();
  FromWorker([&] {
    for (int i = 0; i < 200; ++i) {
      PostToUi([&, i] {
        order.push_back(i);
        allOnUi = allOnUi && std::this_thread::get_id() == uiThread;
      });
    }
  });
  // The worker has finished, but the loop has not turned yet, so all 200 callables are still
  // waiting.
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(RunUntil([&] { return order.size() == 200; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnUi);
}

TEST_F(DispatcherTest, NothingRunsWhileRuntimeIsNotPublished) {
  MyApp::UpdateRuntimeContext(app_.get(), false);
  int ran = 0;
  PostToUi([&] { ++ran; });  // the UI thread, too
  FromWorker([&] {
    PostToUi([&] { ++ran; });
    ScheduleUiCall(1, [&] { ++ran; });
    MyApp::RuntimeUiDispatcherPost([&] { ++ran; });
  });
  EXPECT_TRUE(app_->postedCallbacks.empty());
  EXPECT_TRUE(app_->timerCallbacks.empty());
  MyApp::UpdateRuntimeContext(app_.get(), true);
  bool sentinel = false;
  // Posted callables run in posting order, so any earlier one that had been kept would run before
  // this one. Reaching it with a count of zero proves that they were dropped.
  MyApp::RuntimeUiDispatcherPost([&] { sentinel = true; });
  ASSERT_TRUE(RunUntil([&] { return sentinel; }));
  EXPECT_EQ(ran, 0);
}

TEST_F(DispatcherTest, CallableQueuedBeforeVersionBumpNeverRuns) {
  bool ran = false;
  bool scheduledRan = false;
  FromWorker([&] {
    PostToUi([&] { ran = true; });
    ScheduleUiCall(1, [&] { scheduledRan = true; });
  });
  // Both callables are already queued and belong to the version before this bump, so they are
  // discarded when their turn comes.
  BumpRuntimeUiHooksVersion();
  bool sentinel = false;
  // Its 20 ms outlast the 1 ms timer above, so both old callables have had their chance when the
  // wait ends.
  ScheduleUiCall(20, [&] { sentinel = true; });
  ASSERT_TRUE(RunUntil([&] { return sentinel; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(scheduledRan);
}

TEST_F(DispatcherTest, ScheduledCallsFireOnceForSmallAndNegativeDelays) {
  std::vector<int> fired;
  // Zero and negative delays are accepted as well. Four calls from here and one from the worker
  // make the five awaited below.
  for (int delay : {0, 1, -5, 3}) ScheduleUiCall(delay, [&, delay] { fired.push_back(delay); });
  EXPECT_TRUE(fired.empty());  // never inline
  FromWorker([&] { ScheduleUiCall(1, [&] { fired.push_back(100); }); });
  ASSERT_TRUE(RunUntil([&] { return fired.size() == 5; }));
  EXPECT_TRUE(app_->timerCallbacks.empty());
  // A second pass of the loop fires nothing again.
  app_->runLoop.FlushPending(3);
  EXPECT_EQ(fired.size(), 5u);
}

TEST_F(DispatcherTest, TimerIdsStartAtTwoAndRiseByOne) {
  // Ten seconds is far longer than the test, so both entries are still waiting when they are
  // looked up.
  app_->ScheduleUiCallback(10000, [] {});
  app_->ScheduleUiCallback(10000, [] {});
  EXPECT_EQ(app_->timerCallbacks.count(2), 1u);
  EXPECT_EQ(app_->timerCallbacks.count(3), 1u);
  EXPECT_TRUE(app_->runLoop.HasTimer(2));
}

TEST_F(DispatcherTest, UnknownTimerIdOnlyStopsThatTimer) {
  bool ran = false;
  app_->ScheduleUiCallback(10000, [&] { ran = true; });
  // This timer is known to the loop but has no callable in the app's map. Handling it must stop it
  // and leave the registered one waiting.
  ASSERT_TRUE(app_->runLoop.StartTimer(777, 10000, true));
  app_->HandleDispatcherTimer(777);
  EXPECT_FALSE(app_->runLoop.HasTimer(777));
  EXPECT_EQ(app_->timerCallbacks.size(), 1u);
  EXPECT_FALSE(ran);
}

TEST_F(DispatcherTest, ThrowingCallableIsLoggedWithContextAndTheNextOneRuns) {
  test::LogCapture log;
  std::vector<std::string> ran;
  FromWorker([&] {
    PostToUi([] { throw std::runtime_error("boom"); });
    // An int is no std::exception and carries no text, so it is logged as unknown.
    PostToUi([] { throw 42; });
    PostToUi([&] { ran.push_back("next"); });
    ScheduleUiCall(1, [] { throw std::logic_error("late"); });
    ScheduleUiCall(5, [&] { ran.push_back("scheduled"); });
  });
  // The 5 ms call comes after the 1 ms one that throws, so once both entries are in, the log holds
  // all three exceptions.
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 2; }));
  std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] GuiException context=posted UI callback message=boom"),
            std::string::npos);
  EXPECT_NE(text.find("[DIAG] GuiException context=posted UI callback message=unknown"),
            std::string::npos);
  EXPECT_NE(text.find("[DIAG] GuiException context=scheduled UI callback message=late"),
            std::string::npos);
  EXPECT_NE(text.find("[INFO]"), std::string::npos);
}

TEST_F(DispatcherTest, CallablePostedInsideABatchRunsInALaterBatch) {
  std::vector<char> order;
  FromWorker([&] {
    PostToUi([&] {
      order.push_back('A');
      // Goes to the dispatcher directly, because PostToUi on the UI thread would run B at once
      // inside A.
      MyApp::RuntimeUiDispatcherPost([&] { order.push_back('B'); });
      // A and C were taken out of the queue before the batch began, so B is alone in it and has to
      // wait: A, C, B.
      EXPECT_EQ(app_->postedCallbacks.size(), 1u);
    });
    PostToUi([&] { order.push_back('C'); });
  });
  ASSERT_TRUE(RunUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(std::string(order.begin(), order.end()), "ACB");
}

TEST_F(DispatcherTest, FlushStopsAtAPendingQuitAndKeepsIt) {
  bool ran = false;
  MyApp::RuntimeUiDispatcherPost([&] { ran = true; });
  // With a quit pending, the flush must run nothing and must not swallow the code. Run then
  // returns 7 and uses the quit up, after which a second flush reaches the callable.
  app_->runLoop.Quit(7);
  MyApp::RuntimeFlushPendingUi();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(app_->runLoop.IsQuitPending());
  EXPECT_EQ(app_->runLoop.Run(), 7);
  EXPECT_FALSE(app_->runLoop.IsQuitPending());
  MyApp::RuntimeFlushPendingUi();
  EXPECT_TRUE(ran);
}

TEST_F(DispatcherTest, QuitRequestedFromAnotherThreadEndsTheLoopWithZero) {
  // The quit comes before the loop is started, so it has to be remembered until Run.
  FromWorker([] { UiRequestQuit(); });
  EXPECT_EQ(app_->runLoop.Run(), 0);
}

TEST_F(DispatcherTest, QuitWithCodeFromACallableBecomesTheLoopResult) {
  FromWorker([&] { PostToUi([&] { app_->runLoop.Quit(3); }); });
  EXPECT_EQ(app_->runLoop.Run(), 3);
}

TEST_F(DispatcherTest, ShuttingDownRefusesNewWorkAndSkipsTheQueuedBatch) {
  bool ran = false;
  FromWorker([&] { PostToUi([&] { ran = true; }); });
  // Set after the first post, so exactly one callable is in the queue; every later attempt,
  // through the hooks or on the app itself, must leave no entry.
  app_->shuttingDown = true;
  FromWorker([&] {
    PostToUi([&] { ran = true; });
    app_->PostUiCallback([&] { ran = true; });
  });
  app_->ScheduleUiCallback(1, [&] { ran = true; });
  EXPECT_EQ(app_->postedCallbacks.size(), 1u);
  EXPECT_TRUE(app_->timerCallbacks.empty());
  // Called by hand to stand for the wake that the first post asked for.
  app_->HandleDispatcherWake();
  EXPECT_FALSE(ran);
  // Whatever is left refers to the local flag, so it is removed before that goes out of scope.
  app_->postedCallbacks.clear();
}

TEST_F(DispatcherTest, IsUiThreadAnswersPerThreadAndFallsBackWithoutHooks) {
  EXPECT_TRUE(IsUiThread());
  bool onWorker = true;
  FromWorker([&] { onWorker = IsUiThread(); });
  EXPECT_FALSE(onWorker);
  ClearRuntimeUiHooks();
  EXPECT_FALSE(IsUiThread());  // no main window to fall back on
}

TEST_F(DispatcherTest, ExceptionEscapingALoopHandlerIsLoggedWithTheLoopContext) {
  test::LogCapture log;
  // The exception must not reach the test. Its context differs from the posted and scheduled ones
  // because no callable wrapper caught it first.
  app_->runLoop.InvokeGuarded([] { throw std::runtime_error("raw"); });
  EXPECT_NE(log.Finish().find("[DIAG] GuiException context=main loop message=raw"),
            std::string::npos);
}

}  // namespace
}  // namespace tw
