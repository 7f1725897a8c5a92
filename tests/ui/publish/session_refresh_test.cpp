// The session snapshot with its full refresh: what the page receives (every cell's layers and
// every track's state built on the UI thread, as the core builds them), what the core is still
// asked for, the caches a full reset empties, and the coarse fallback when commands are lost.
#include <gtest/gtest.h>

#include <utility>

#include "core/commands/ui_snapshot_builders.h"
#include "session/layers/layer.h"
#include "support/layer_material.h"
#include "support/log_capture.h"
#include "ui/publish/session_refresh.h"
#include "ui/publish/ui_event_renderers.h"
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

// The message the page gets for `type` without its stamp.
nlohmann::json Unstamped(nlohmann::json message) {
  message.erase("uiStateSeq");
  return message;
}

TEST(SessionRefreshTest, RefreshSendsSnapshotEveryCellAndTrackAsTheCoreBuildsThemThenTheCachedStates) {
  UiPublishRig rig({0, 1, 2}, 4);
  Layer* layer = test::AddAudioLayer(rig.song(), 1, 2, 4410, 2);
  ASSERT_NE(layer, nullptr);
  layer->Gain = 0.5f;
  layer->Mute = true;
  test::AddMidiLayer(rig.song(), 2, 0, {{0x90, 60, 100, 0}, {0x80, 60, 0, 11025}}, 88200);
  FillCaches();
  SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song());

  std::vector<std::string> types{"sessionInit"};
  types.insert(types.end(), 12, "sceneLayersChanged");
  types.insert(types.end(), {"stateChanged", "metronomeState"});
  types.insert(types.end(), 3, "trackState");
  types.insert(types.end(), {"masterState", "pflState"});
  EXPECT_EQ(rig.view.Types(), types);
  EXPECT_FALSE(rig.view.Message(0).contains("fullReset"));
  // Each cell and track as the core would have published it, rendered as the pump renders it.
  size_t at = 1;
  for (int32_t track : {0, 1, 2}) {
    for (int32_t scene = 0; scene < 4; ++scene, ++at) {
      nlohmann::json want;
      ASSERT_TRUE(RenderSceneLayersJson(makeSceneLayersChanged(&rig.song(), track, scene), want));
      EXPECT_EQ(Unstamped(rig.view.Message(at)), want) << "track " << track << " scene " << scene;
    }
  }
  EXPECT_EQ(rig.view.Message(1 + 4 + 2)["layers"].size(), 1u) << "the audio layer of track 1, scene 3";
  EXPECT_EQ(rig.view.Message(1 + 8)["layers"].size(), 1u) << "the MIDI layer of track 2, scene 1";
  at += 2;
  for (int32_t track : {0, 1, 2}) {
    nlohmann::json want;
    ASSERT_TRUE(RenderTrackStateJson(makeTrackState(&rig.song(), track), want));
    EXPECT_EQ(Unstamped(rig.view.Message(at++)), want) << "track " << track;
  }
  EXPECT_TRUE(TakeCommands().empty()) << "the core is asked for no cell and no track";
}

// While the stream plays, a track's current cell whose layers' playback snapshots lag their last
// change is left to the core, which publishes it once the render has caught up; only that cell.
TEST(SessionRefreshTest, ACurrentCellWhosePlaybackIsNotCurrentYetIsAskedOfTheCore) {
  UiPublishRig rig({0, 1}, 2);
  ASSERT_NE(test::AddAudioLayer(rig.song(), 1, 0, 4410), nullptr);
  test::RunningEngineFlags running;
  SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song());
  std::vector<std::pair<std::string, std::string>> cells;
  for (const nlohmann::json& m : rig.sent("sceneLayersChanged")) cells.push_back({m["trackId"], m["sceneId"]});
  EXPECT_EQ(cells, (std::vector<std::pair<std::string, std::string>>{{"t1", "sc1"}, {"t1", "sc2"}, {"t2", "sc2"}}));
  std::vector<std::pair<int32_t, int32_t>> asked;
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  CoreCommand command;
  while (bus && bus->tryPop(command)) {
    if (const auto* p = command.getIf<cmd::RequestCellLayers>()) asked.push_back({p->trackId, p->sceneId});
    EXPECT_EQ(command.getIf<cmd::RequestTrackState>(), nullptr);
    ReleaseCoreCommand(command);
  }
  EXPECT_EQ(asked, (std::vector<std::pair<int32_t, int32_t>>{{1, 0}}));
}

TEST(SessionRefreshTest, FullResetEmptiesTheCachesAndAsksTheCoreInstead) {
  UiPublishRig rig({0}, 1);
  FillCaches();
  SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song(), true);
  EXPECT_EQ(rig.view.Types(), (std::vector<std::string>{"sessionInit", "sceneLayersChanged", "trackState"}));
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

TEST(SessionRefreshTest, AFullCommandBusLosesNothingOfTheCellsAndTracksBuiltHere) {
  UiPublishRig rig({0, 1}, 2);
  while (true) {
    CoreCommand filler{cmd::RequestTrackState{0}};
    if (!TryPostCoreCommand(filler)) break;
  }
  FillCaches();
  SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song());
  EXPECT_EQ(rig.sent("sceneLayersChanged").size(), 4u);
  EXPECT_EQ(rig.sent("trackState").size(), 2u);
  EXPECT_EQ(CoarseFullRefreshPending.load(), 0);
}

TEST(SessionRefreshTest, LostRefreshCommandsAreLoggedAndAskForTheCoarseRefresh) {
  UiPublishRig rig({0, 1}, 2);
  // Both tracks' current cells wait for the render, so the refresh asks the core for them.
  ASSERT_NE(test::AddAudioLayer(rig.song(), 0, 0, 4410), nullptr);
  ASSERT_NE(test::AddAudioLayer(rig.song(), 1, 0, 4410), nullptr);
  test::RunningEngineFlags running;
  test::LogCapture log;
  while (true) {
    CoreCommand filler{cmd::RequestTrackState{0}};
    if (!TryPostCoreCommand(filler)) break;
  }
  SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song());
  EXPECT_EQ(CoarseFullRefreshPending.load(), 1);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] WebViewSignalDropped type=sceneLayersRefresh droppedRequests=2 cmdDroppedTotal="),
            std::string::npos);
  EXPECT_EQ(text.find("type=trackStatesRefresh"), std::string::npos) << "track states need no command";
  EXPECT_NE(text.find("fallback=coarse-full-refresh"), std::string::npos);
  EXPECT_NE(text.find("dropped RequestMasterOutChannels (no cached masterState available)"), std::string::npos);
}

}  // namespace
}  // namespace tw
