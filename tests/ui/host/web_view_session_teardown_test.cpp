// Ending a web-view session: the old session's pump stops, the caches are empty, the view is
// detached and closed, and a second call finds nothing left to do.
#include <gtest/gtest.h>

#include "ui/ui_publish_rig.h"
#include "ui/host/web_view_session_teardown.h"

namespace tw {
namespace {

TEST(WebViewSessionTeardownTest, EndsTheSessionAndIsHarmlessTwice) {
  test::UiPublishRig rig;
  const uint64_t token = AdvanceMainShellSessionGeneration();
  StartMainShellEventPump(token);
  rig.view.handlers.messageReceived = [](const std::string&, const std::string&) {};
  StoreCachedMasterState(MasterStateChanged{});
  StoreCachedMetronomeState(MetronomeStateChanged{});

  ShutdownMainShellWebViewRuntime();
  EXPECT_EQ(GetMainShellSessionGeneration(), token + 1);
  EXPECT_TRUE(rig.view.closed);
  EXPECT_FALSE(rig.view.handlers.messageReceived);
  EXPECT_EQ(GetMainShellWebView(), nullptr);
  MasterStateChanged master;
  EXPECT_FALSE(TryGetCachedMasterState(master));
  MetronomeStateChanged metronome;
  EXPECT_FALSE(TryGetCachedMetronomeState(metronome));

  ShutdownMainShellWebViewRuntime();
  EXPECT_EQ(GetMainShellSessionGeneration(), token + 2);

  // The old session's scheduled pump run does nothing and schedules no other.
  const size_t posted = rig.view.posted.size();
  ASSERT_TRUE(rig.host.runNext());
  EXPECT_TRUE(rig.host.pending.empty());
  EXPECT_EQ(rig.view.posted.size(), posted);
}

}  // namespace
}  // namespace tw
