/*
 * Runs a GLib-backed loop on the test's own thread and checks what ends it, what wakes it and
 * where exceptions from handlers are reported. The fixture's three callbacks just record wakes,
 * timer ids and context names, so a test first arranges timers, wakes or a quit request, then lets
 * the loop dispatch, then reads the records. A quit request made before Run must still count,
 * since two tests would hang without it. The last test works without the fixture because it needs
 * a loop that has not been created yet.
 */
#include "platform/ui_run_loop.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tw::platform {
namespace {

class UiRunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loop_.Create([this] { ++wakes_; },
                             [this](uint64_t id) { OnTimer(id); },
                             [this](const char* context, std::exception_ptr) {
                               contexts_.push_back(context);
                             }));
  }
  void TearDown() override { loop_.Destroy(); }

  std::function<void(uint64_t)> onTimer_;
  void OnTimer(uint64_t id) {
    // The id is recorded before the hook runs, so a hook that throws still leaves its id for the
    // loops that wait on timerIds_.
    timerIds_.push_back(id);
    if (onTimer_) onTimer_(id);
  }

  UiRunLoop loop_;
  int wakes_ = 0;
  std::vector<uint64_t> timerIds_;
  std::vector<std::string> contexts_;
};

TEST_F(UiRunLoopTest, RepeatingTimerTicksUntilKilledAndOneShotIsGoneBeforeItsHandler) {
  bool oneShotStillListed = true;
  onTimer_ = [&](uint64_t id) {
    if (id == 9) oneShotStillListed = loop_.HasTimer(9);
    // The one-shot adds at most one id, so four ids mean at least three ticks of timer 1.
    if (id == 1 && timerIds_.size() >= 4) {
      loop_.KillTimer(1);
      loop_.Quit(0);
    }
  };
  ASSERT_TRUE(loop_.StartTimer(1, 1, true));
  ASSERT_TRUE(loop_.StartTimer(9, 1, false));
  EXPECT_EQ(loop_.Run(), 0);
  EXPECT_FALSE(oneShotStillListed);
  EXPECT_FALSE(loop_.HasTimer(1));
  EXPECT_FALSE(loop_.HasTimer(9));
  int ones = 0;
  for (auto id : timerIds_) ones += id == 1;
  EXPECT_GE(ones, 3);
}

TEST_F(UiRunLoopTest, WakesFromOtherThreadsCoalesceIntoHandlerCalls) {
  std::thread t([&] {
    for (int i = 0; i < 50; ++i) loop_.PostWake();
    loop_.PostQuitRequest();
  });
  // Joining first leaves all 50 wakes pending before Run dispatches anything, which is why exactly
  // one handler call is expected.
  t.join();
  EXPECT_EQ(loop_.Run(), 0);
  EXPECT_EQ(wakes_, 1);
}

TEST_F(UiRunLoopTest, SignalHandlerQuitEndsTheLoop) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = [](int) { UiRunLoop::PostQuitRequestFromSignalHandler(); };
  sigaction(SIGUSR1, &sa, &old);
  // raise returns after the handler has run, so the request is already pending when Run starts.
  raise(SIGUSR1);
  EXPECT_EQ(loop_.Run(), 0);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(UiRunLoopTest, EscapingExceptionsCarryTheDispatchContext) {
  onTimer_ = [&](uint64_t) { throw std::runtime_error("x"); };
  ASSERT_TRUE(loop_.StartTimer(5, 1, false));
  while (timerIds_.empty()) g_main_context_iteration(nullptr, TRUE);
  // The first throw is dispatched by a plain context iteration, this one from inside FlushPending,
  // hence the two context names.
  ASSERT_TRUE(loop_.StartTimer(6, 1, false));
  while (timerIds_.size() < 2) loop_.FlushPending(1);
  ASSERT_EQ(contexts_.size(), 2u);
  EXPECT_EQ(contexts_[0], "main loop");
  EXPECT_EQ(contexts_[1], "pending UI flush");
}

TEST(UiRunLoopCreateTest, FailsWhileAnotherThreadOwnsTheContextAndWithoutIt) {
  UiRunLoop loop;
  EXPECT_EQ(loop.Run(), -1);
  EXPECT_FALSE(loop.StartTimer(2, 1, false));
  std::atomic<int> phase{0};
  std::thread owner([&] {
    g_main_context_acquire(g_main_context_default());
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    g_main_context_release(g_main_context_default());
  });
  while (phase.load() != 1) std::this_thread::yield();
  EXPECT_FALSE(loop.Create(nullptr, nullptr, nullptr));
  phase = 2;
  owner.join();
  EXPECT_TRUE(loop.Create(nullptr, nullptr, nullptr));
  loop.Destroy();
}

}  // namespace
}  // namespace tw::platform
