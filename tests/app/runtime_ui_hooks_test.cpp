/*
 * Checks the process-wide table of UI hooks and the published runtime context, both reached
 * through free functions. Two full tables built from templates mark each function with 0 or 1, so
 * a snapshot can be traced slot by slot to the table it came from. Each hook test starts from what
 * earlier tests left behind, so counters are compared with a value read first, and the fixture
 * empties the table afterwards.
 */
#include "app/runtime_ui_hooks.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/runtime_context.h"

namespace tw {
namespace {

// Two complete tables whose every slot tells which one it belongs to.
int g_calls[2] = {0, 0};
// This is the one stub that records its calls; the count is global and survives from test to test,
// so a test resets it before counting.
template <int N> void Tick() { ++g_calls[N]; }
template <int N> void Status(const char*) {}
template <int N> void Allow(bool) {}
template <int N> void Close() {}
template <int N> void Flush() {}
template <int N> void Quit() {}
template <int N> void Stop() {}
// The two tables answer differently: 0 says false and 1 says true, so a true answer proves that
// table 1 was asked.
template <int N> bool IsUi() { return N == 1; }
template <int N> void Post(std::function<void()>) {}
template <int N> void Schedule(int, std::function<void()>) {}

template <int N>
RuntimeUiHooks MakeTable() {
  RuntimeUiHooks h;
  h.splashProgressTick = &Tick<N>;
  h.setSplashStatus = &Status<N>;
  h.setSplashAllowClose = &Allow<N>;
  h.closeSplash = &Close<N>;
  h.flushPendingUi = &Flush<N>;
  h.requestQuit = &Quit<N>;
  h.emergencyStop = &Stop<N>;
  h.isUiThread = &IsUi<N>;
  h.dispatcherPost = &Post<N>;
  h.schedulerSchedule = &Schedule<N>;
  return h;
}

// Which table each slot of a snapshot came from; -1 for an empty slot.
std::vector<int> Origins(const RuntimeUiHooks& h) {
  // Every instantiation is a separate function with its own address, so comparing pointers is
  // enough to tell the tables apart. A pointer from neither table also gives -1.
  auto pick = [](auto slot, auto a, auto b) { return slot == a ? 0 : slot == b ? 1 : -1; };
  return {pick(h.splashProgressTick, &Tick<0>, &Tick<1>),
          pick(h.setSplashStatus, &Status<0>, &Status<1>),
          pick(h.setSplashAllowClose, &Allow<0>, &Allow<1>),
          pick(h.closeSplash, &Close<0>, &Close<1>),
          pick(h.flushPendingUi, &Flush<0>, &Flush<1>),
          pick(h.requestQuit, &Quit<0>, &Quit<1>),
          pick(h.emergencyStop, &Stop<0>, &Stop<1>),
          pick(h.isUiThread, &IsUi<0>, &IsUi<1>),
          pick(h.dispatcherPost, &Post<0>, &Post<1>),
          pick(h.schedulerSchedule, &Schedule<0>, &Schedule<1>)};
}

class RuntimeUiHooksTest : public ::testing::Test {
 protected:
  // The table outlives the test, so the stubs are taken out here before another test can call
  // them.
  void TearDown() override { ClearRuntimeUiHooks(); }
};

TEST_F(RuntimeUiHooksTest, CallersDoNothingWhileSlotsAreEmpty) {
  ClearRuntimeUiHooks();
  UiSplashProgressTick();
  UiSetSplashStatus("x");
  UiSetSplashAllowClose(true);
  UiCloseSplash();
  UiFlushPendingMessages();
  UiRequestQuit();
  UiEmergencyStop();
  EXPECT_EQ(GetIsUiThreadHook(), nullptr);
  RuntimeUiHooks h;
  int64_t version = 0;
  EXPECT_TRUE(SnapshotRuntimeUiHooks(h, version));
  EXPECT_EQ(Origins(h), std::vector<int>(10, -1));
}

TEST_F(RuntimeUiHooksTest, EveryWriteSectionCountsOneVersion) {
  // The counter is not back at zero after other tests, because clearing counts as a version too;
  // hence only differences are checked. Publish, bump and clear take v0 to v0 + 1, v0 + 2 and v0 +
  // 3.
  int64_t v0 = GetRuntimeUiHooksVersion();
  PublishRuntimeUiHooks(MakeTable<0>());
  EXPECT_EQ(GetRuntimeUiHooksVersion(), v0 + 1);
  BumpRuntimeUiHooksVersion();
  EXPECT_EQ(GetRuntimeUiHooksVersion(), v0 + 2);
  RuntimeUiHooks h;
  int64_t version = 0;
  SnapshotRuntimeUiHooks(h, version);
  EXPECT_EQ(version, v0 + 2);
  EXPECT_EQ(Origins(h), std::vector<int>(10, 0));  // the bump kept the slots
  ClearRuntimeUiHooks();
  EXPECT_EQ(GetRuntimeUiHooksVersion(), v0 + 3);
}

TEST_F(RuntimeUiHooksTest, OneSlotCallerCallsThePublishedFunction) {
  g_calls[1] = 0;
  PublishRuntimeUiHooks(MakeTable<1>());
  UiSplashProgressTick();
  EXPECT_EQ(g_calls[1], 1);
  // ASSERT stops the test on a null hook, because the next line calls through the pointer.
  ASSERT_NE(GetIsUiThreadHook(), nullptr);
  EXPECT_TRUE(GetIsUiThreadHook()());
}

TEST(RuntimeContextTest, PublishStoresEveryFieldAndClearEmptiesThem) {
  // Made-up addresses that are only compared; nothing may dereference them while they are
  // published.
  auto* song = reinterpret_cast<Song*>(0x1000);
  auto* core = reinterpret_cast<CoreThread*>(0x2000);
  auto* lib = reinterpret_cast<PluginLibraryService*>(0x3000);
  PublishRuntimeContext({song, core, lib, true, true});
  EXPECT_EQ(GetRuntimeSong(), song);
  EXPECT_EQ(GetRuntimeCoreThread(), core);
  EXPECT_EQ(GetRuntimePluginLibraryService(), lib);
  EXPECT_TRUE(IsRuntimePublished());
  EXPECT_TRUE(IsAppShuttingDown());
  // No fixture resets the context here, so this call also keeps the made-up pointers from reaching
  // later tests.
  ClearRuntimeContext();
  EXPECT_EQ(GetRuntimeSong(), nullptr);
  EXPECT_EQ(GetRuntimeCoreThread(), nullptr);
  EXPECT_EQ(GetRuntimePluginLibraryService(), nullptr);
  EXPECT_FALSE(IsRuntimePublished());
  EXPECT_FALSE(IsAppShuttingDown());
}

}  // namespace
}  // namespace tw
