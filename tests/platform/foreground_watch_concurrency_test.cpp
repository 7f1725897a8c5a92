// The sampled foreground: a reader gets the last answer at once, also while the query is held up
// (a busy display server), and sees a change once the sampler has asked again.
#include "platform/foreground_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tw::platform {
namespace {

// The query's answer and a gate that can hold it up, as a display server that does not reply.
struct ScriptedDisplay {
  std::atomic<bool> answer{false};
  std::atomic<int> queries{0};
  std::atomic<int> heldQueries{0};
  std::mutex mutex;
  std::condition_variable released;
  bool holding = false;
};
ScriptedDisplay* g_display = nullptr;

bool ScriptedForegroundQuery() {
  ScriptedDisplay& d = *g_display;
  {
    std::unique_lock<std::mutex> lock(d.mutex);
    if (d.holding) {
      d.heldQueries.fetch_add(1);
      d.released.wait(lock, [&] { return !d.holding; });
    }
  }
  d.queries.fetch_add(1);
  return d.answer.load();
}

// Polls `done` for at most 10 s.
template <typename F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ForegroundWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { g_display = &display; }
  void TearDown() override {
    Release();
    watch.stop();
    g_display = nullptr;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(display.mutex);
    display.holding = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(display.mutex);
      display.holding = false;
    }
    display.released.notify_all();
  }

  ScriptedDisplay display;
  ForegroundWatch watch{&ScriptedForegroundQuery, std::chrono::milliseconds(1)};
};

TEST_F(ForegroundWatchTest, ReaderGetsTheLastSampleAtOnceWhileTheQueryIsHeldUp) {
  display.answer.store(true);
  ASSERT_TRUE(watch.start());
  EXPECT_TRUE(watch.foreground());  // the first sample is taken by start itself

  display.answer.store(false);
  ASSERT_TRUE(Eventually([&] { return !watch.foreground(); }));

  Hold();
  display.answer.store(true);
  ASSERT_TRUE(Eventually([&] { return display.heldQueries.load() > 0; }));
  // The sampler waits on the display; the reader does not.
  EXPECT_FALSE(watch.foreground());
  Release();
  EXPECT_TRUE(Eventually([&] { return watch.foreground(); }));
}

TEST_F(ForegroundWatchTest, StopEndsTheSamplingAndKeepsTheLastAnswer) {
  display.answer.store(true);
  ASSERT_TRUE(watch.start());
  ASSERT_TRUE(watch.start());  // already running: nothing more
  ASSERT_TRUE(Eventually([&] { return display.queries.load() > 3; }));
  watch.stop();
  const int asked = display.queries.load();
  display.answer.store(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(display.queries.load(), asked);
  EXPECT_TRUE(watch.foreground());
}

TEST(ForegroundWatch, NothingIsSampledBeforeStart) {
  ForegroundWatch watch(&ScriptedForegroundQuery, std::chrono::milliseconds(1));
  EXPECT_FALSE(watch.foreground());
}

}  // namespace
}  // namespace tw::platform
