// The session snapshot with its full refresh: what the page receives, what the core is asked
// to republish, the caches a full reset empties, and the coarse fallback when commands are lost.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "ui/publish/session_refresh.h"
#include "ui/ui_publish_rig.h"

namespace tw {
namespace {

using test::UiPublishRig;

std::vector<uint16_t> TakeCommands() {
  std::vector<uint16_t> alternatives;
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  CoreCommand command;
  while (bus && bus->tryPop(command)) {
    alternatives.push_back(command.alternative());
    ReleaseCoreCommand(command);
  }
  return alternatives;
}

size_t Count(const std::vector<uint16_t>& list, uint16_t alternative) {
  return static_cast<size_t>(std::count(list.begin(), list.end(), alternative));
}

void FillCaches() {
  TransportChanged transport;
  transport.bar = 4;
  StoreCachedTransportState(transport);
  StoreCachedMasterState(MasterStateChanged{});
  StoreCachedPflState(PflStateChanged{0.5, {2, 3}});
  StoreCachedMetronomeState(MetronomeStateChanged{true, 0.5f, false});
}

TEST(SessionRefreshTest, RefreshSendsSnapshotThenCachedStatesAndAsksForEveryCellAndTrack) {
  UiPublishRig rig({0, 1, 2}, 4);
  FillCaches();
  SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song());
  EXPECT_EQ(rig.view.Types(),
            (std::vector<std::string>{"sessionInit", "stateChanged", "metronomeState", "masterState", "pflState"}));
  EXPECT_FALSE(rig.view.Message(0).contains("fullReset"));
  const std::vector<uint16_t> commands = TakeCommands();
  EXPECT_EQ(Count(commands, 186), 12u);
  EXPECT_EQ(Count(commands, 57), 3u);
  EXPECT_EQ(commands.size(), 15u);
}

TEST(SessionRefreshTest, FullResetEmptiesTheCachesAndAsksTheCoreInstead) {
  UiPublishRig rig({0}, 1);
  FillCaches();
  SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song(), true);
  EXPECT_EQ(rig.view.Types(), (std::vector<std::string>{"sessionInit"}));
  EXPECT_EQ(rig.view.Message(0)["fullReset"], true);
  const std::vector<uint16_t> commands = TakeCommands();
  EXPECT_EQ(Count(commands, 56), 1u);
  EXPECT_EQ(Count(commands, 37), 1u);
  EXPECT_EQ(Count(commands, 55), 1u);
  TransportChanged transport;
  EXPECT_FALSE(TryGetCachedTransportState(transport));
}

TEST(SessionRefreshTest, WithoutSongOnlySnapshotAndStatesGoOut) {
  UiPublishRig rig;
  FillCaches();
  SendMainShellSessionInitAndRefreshSpa(&rig.view, nullptr);
  EXPECT_EQ(rig.view.Types(),
            (std::vector<std::string>{"sessionInit", "stateChanged", "metronomeState", "masterState", "pflState"}));
  EXPECT_FALSE(rig.view.Message(0).contains("projectSessionGeneration"));
  EXPECT_TRUE(TakeCommands().empty());
}

TEST(SessionRefreshTest, WithoutWebViewNothingHappensEvenOnFullReset) {
  UiPublishRig rig;
  FillCaches();
  SendMainShellSessionInitAndRefreshSpa(nullptr, &rig.song(), true);
  MasterStateChanged master;
  EXPECT_TRUE(TryGetCachedMasterState(master));
  EXPECT_TRUE(TakeCommands().empty());
}

TEST(SessionRefreshTest, LostRefreshCommandsAreLoggedAndAskForTheCoarseRefresh) {
  UiPublishRig rig({0, 1}, 2);
  test::LogCapture log;
  while (true) {
    CoreCommand filler{cmd::RequestTrackState{0}};
    if (!TryPostCoreCommand(filler)) break;
  }
  SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song());
  EXPECT_EQ(CoarseFullRefreshPending.load(), 1);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] WebViewSignalDropped type=sceneLayersRefresh droppedRequests=4 cmdDroppedTotal="),
            std::string::npos);
  EXPECT_NE(text.find("[DIAG] WebViewSignalDropped type=trackStatesRefresh droppedRequests=2 cmdDroppedTotal="),
            std::string::npos);
  EXPECT_NE(text.find("fallback=coarse-full-refresh"), std::string::npos);
  EXPECT_NE(text.find("dropped RequestMasterOutChannels (no cached masterState available)"), std::string::npos);
}

}  // namespace
}  // namespace tw
