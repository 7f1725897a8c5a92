/*
 * Publishes the fixture's tagged hook tables and checks what callers, snapshots and the version
 * counter make of them. The fixture clears the table after each of its tests. The last test covers
 * the separate runtime context and clears that itself.
 */
#include "runtime/runtime_ui_hooks.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks_fixture.h"

namespace tw {
namespace {

using test::g_calls;
using test::MakeTable;
using test::Origins;
using test::RuntimeUiHooksTest;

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
  // An empty table is still a valid snapshot, so this returns true with all ten slots empty.
  EXPECT_TRUE(SnapshotRuntimeUiHooks(h, version));
  EXPECT_EQ(Origins(h), std::vector<int>(10, -1));
}

// Versions are compared with v0 because the counter is process-wide and earlier tests have moved
// it. Clearing counts as a write too and doesn't restart it.
TEST_F(RuntimeUiHooksTest, EveryWriteSectionCountsOneVersion) {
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
  // The counter is a global shared by the tests, so it starts from zero here. Table 1 is used
  // because its IsUi returns true.
  g_calls[1] = 0;
  PublishRuntimeUiHooks(MakeTable<1>());
  UiSplashProgressTick();
  EXPECT_EQ(g_calls[1], 1);
  ASSERT_NE(GetIsUiThreadHook(), nullptr);
  EXPECT_TRUE(GetIsUiThreadHook()());
}

TEST(RuntimeContextTest, PublishStoresEveryFieldAndClearEmptiesThem) {
  // Made-up addresses, only compared and never dereferenced; they differ so that swapped fields
  // would show.
  auto* song = reinterpret_cast<Song*>(0x1000);
  auto* core = reinterpret_cast<CoreThreadControl*>(0x2000);
  auto* lib = reinterpret_cast<PluginLibraryService*>(0x3000);
  PublishRuntimeContext({song, core, lib, true, true});
  EXPECT_EQ(GetRuntimeSong(), song);
  EXPECT_EQ(GetRuntimeCoreThread(), core);
  EXPECT_EQ(GetRuntimePluginLibraryService(), lib);
  EXPECT_TRUE(IsRuntimePublished());
  EXPECT_TRUE(IsAppShuttingDown());
  ClearRuntimeContext();
  EXPECT_EQ(GetRuntimeSong(), nullptr);
  EXPECT_EQ(GetRuntimeCoreThread(), nullptr);
  EXPECT_EQ(GetRuntimePluginLibraryService(), nullptr);
  EXPECT_FALSE(IsRuntimePublished());
  EXPECT_FALSE(IsAppShuttingDown());
}

}  // namespace
}  // namespace tw
