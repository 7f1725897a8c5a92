// The session snapshot with its full refresh: what the page receives (every cell's layers and
// every track's state built on the UI thread, as the core builds them), what the core is still
// asked for, the caches a full reset empties, the coarse fallback when commands are lost, and a
// large refresh going out in slices as the page takes them: requests answered in between, a
// stale one cut, and one whose page or song went away stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/ui_event_publishers.h"
#include "core/commands/ui_snapshot_builders.h"
#include "session/layers/layer.h"
#include "support/layer_material.h"
#include "support/log_capture.h"
#include "ui/publish/session_refresh.h"
#include "ui/host/web_view_session_teardown.h"
#include "ui/page_state.h"
#include "ui/publish/ui_event_renderers.h"
#include "ui/requests/request_rig.h"
#include "ui/ui_publish_rig.h"

namespace tw {
namespace {

using test::ApplyToPage;
using test::PageState;
using test::UiPublishRig;
using test::Unstamped;
using test::WholeRefresh;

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

size_t IndexOfLast(const std::vector<std::string>& types, const std::string& type) {
  const auto found = std::find(types.rbegin(), types.rend(), type);
  return found == types.rend() ? types.size() : static_cast<size_t>(types.rend() - found - 1);
}

// Runs the publishing host's scheduled calls for `ms` of its clock, as the UI loop would.
void RunLoopFor(UiPublishRig& rig, int64_t ms) {
  const int64_t end = rig.host.now + ms;
  while (!rig.host.pending.empty() && rig.host.now + rig.host.pending.front().delayMs <= end) {
    rig.host.runNext();
  }
  rig.host.now = end;
}

void PublishStructureChange(const char* reason) {
  SessionStructureChanged record{reason};
  UiEvent event = UiEvent::From(record);
  ASSERT_TRUE(TryPublishMovedUiEvent(event));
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

// Twice the slices of a loop turn and more: enough that the refresh is still going out after the
// first turn that follows it.
constexpr int kSlicedScenes = kSessionRefreshSliceUnits * kSessionRefreshSlicesPerTurn / 2;
constexpr int kSlicedTracks = 4;

// Sends the rig's page a refresh too large for one slice and runs the loop's turn that sends the
// first slice: the rest is still to go.
void StartSlicedRefresh(UiPublishRig& rig) {
  SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song());
  ASSERT_TRUE(rig.host.runNext());
  ASSERT_TRUE(IsSessionRefreshInFlight());
}

// The texts a slow page holds before it has taken any: about two small batches.
constexpr size_t kSlowPageWindow = 32;

// Requests the page sends while a large refresh waits for a slow page are answered ahead of the
// refresh's rest, and what their edits changed is not overwritten by a record read earlier: a
// cell the refresh had already built and a track state it had not yet sent. The page ends as a
// refresh sent whole after the edits leaves it.
TEST(SessionRefreshTest, ARequestWhileARefreshWaitsForASlowPageIsAnsweredFirstAndThePageEndsAsAfterAWholeRefresh) {
  test::RequestRig rig(kSlicedTracks, kSlicedScenes);
  Song& song = rig.core.song();
  ASSERT_NE(test::AddAudioLayer(song, 0, 0, 4410), nullptr);  // in the refresh's first cell
  const PageState before = WholeRefresh(&song, false);  // as "getSession" sends it
  rig.view->Clear();
  rig.view->pageWindow = kSlowPageWindow;
  rig.send({{"type", "getSession"}});
  rig.scheduler.AdvanceMs(100);  // the loop runs on while the page takes nothing
  ASSERT_TRUE(IsSessionRefreshInFlight());
  EXPECT_LE(rig.view->MessagesOfType("sceneLayersChanged").size(), kSlowPageWindow) << "the refresh waits for the page";
  const std::string firstCell = R"(sceneLayersChanged"t1""sc1")";
  ASSERT_TRUE(ApplyToPage(rig.view->Messages()).count(firstCell)) << "the first cell went with the first slice";

  const std::string lastTrack = "t" + std::to_string(kSlicedTracks);
  const nlohmann::json mute = rig.reply({{"type", "toggleTrackMute"}, {"trackId", lastTrack}});
  ASSERT_EQ(mute.value("ok", false), true) << mute.dump();
  const nlohmann::json volume = rig.reply({{"type", "layer:setParam"}, {"trackId", "0"}, {"sceneId", "sc1"},
                                           {"layerId", "0"}, {"param", "volume"}, {"value", 0.25}});
  ASSERT_EQ(volume.value("ok", false), true) << volume.dump();
  const size_t ackAt = IndexOfLast(rig.view->Types(), "ack");
  rig.settle();  // the core applies both edits, the pump posts the track's state and the cell's layers
  for (int turn = 0; IsSessionRefreshInFlight() && turn < 100000; ++turn) {
    rig.view->PageTakes(kSlowPageWindow / 2);
    rig.scheduler.AdvanceMs(1);
  }
  ASSERT_FALSE(IsSessionRefreshInFlight());

  EXPECT_LT(ackAt, IndexOfLast(rig.view->Types(), "sceneLayersChanged"));
  const PageState page = ApplyToPage(rig.view->Messages());
  EXPECT_EQ(page.at("sessionInit"), before.at("sessionInit")) << "the snapshot the refresh began with";
  const PageState whole = WholeRefresh(&song, false);
  EXPECT_EQ(page.size(), whole.size());
  for (const auto& [key, message] : whole) {
    if (key == "sessionInit") continue;
    ASSERT_TRUE(page.count(key)) << key;
    EXPECT_EQ(page.at(key), message) << key;
  }
  EXPECT_EQ(page.at("trackState\"" + lastTrack + "\"").value("muted", false), true);
  EXPECT_NE(page.at(firstCell), before.at(firstCell)) << "the cell's newer layers";
}

// A refresh waiting for a slow page goes on each time the page takes what crossed, however much
// else the page is sent meanwhile (the pump's transport and meters of a playing set, a busy
// page's replies): it adds as much as the page takes, behind what waits, until it is whole.
TEST(SessionRefreshTest, ARefreshGoesOnAsTheSlowPageTakesWhatCrossedHoweverMuchElseItIsSent) {
  UiPublishRig rig({0, 1, 2, 3}, kSlicedScenes);
  rig.view.pageWindow = kSlowPageWindow;
  SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song());
  ASSERT_TRUE(IsSessionRefreshInFlight());
  const size_t cells = static_cast<size_t>(kSlicedTracks) * kSlicedScenes;
  const size_t perTurn = kSlowPageWindow / 2;
  for (size_t turn = 0; IsSessionRefreshInFlight() && turn < 4 * cells; ++turn) {
    for (size_t i = 0; i < perTurn; ++i) PostJsonToWebView(&rig.view, {{"type", "trackMeters"}});
    rig.view.PageTakes(perTurn);
    RunLoopFor(rig, 1);
  }
  ASSERT_FALSE(IsSessionRefreshInFlight()) << rig.sent("sceneLayersChanged").size() << " of " << cells << " cells";
  ASSERT_EQ(rig.sent("sceneLayersChanged").size(), cells);
  EXPECT_EQ(ApplyToPage(rig.view.Messages()), WholeRefresh(&rig.song()));
}

// A refresh made stale while it goes out is cut at once, and the one asked for next goes out
// whole: the page ends with the newer session, and gets the stale refresh's first slice and one
// turn's slices only, far from two whole refreshes.
TEST(SessionRefreshTest, ARefreshMadeStaleWhileItGoesOutIsCutAndTheNextOneSentWhole) {
  struct Case {
    const char* name;
    // Changes the session while the first refresh is in flight and asks for the next one.
    std::function<void(UiPublishRig&)> change;
  };
  const Case cases[] = {
      {"a structure change seen by the pump",
       [](UiPublishRig& rig) {
         rig.song().add_track(kSlicedTracks, 0, 0, false)->engineActive.store(true);
         PublishStructureChange("track-add");
         rig.pump();
         RunLoopFor(rig, 16);  // the loop goes on until the refresh asked for is due
         rig.pump();
       }},
      {"a new full refresh (the page asks for the session)",
       [](UiPublishRig& rig) {
         rig.song().add_track(kSlicedTracks, 0, 0, false)->engineActive.store(true);
         SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UiPublishRig rig({0, 1, 2, 3}, kSlicedScenes);
    ASSERT_NO_FATAL_FAILURE(StartSlicedRefresh(rig));
    c.change(rig);
    RunLoopFor(rig, 1000);
    ASSERT_FALSE(IsSessionRefreshInFlight());

    const PageState page = ApplyToPage(rig.view.Messages());
    EXPECT_EQ(page, WholeRefresh(&rig.song()));
    EXPECT_EQ(page.at("sessionInit")["tracks"].size(), static_cast<size_t>(kSlicedTracks + 1));
    const size_t newCells = (kSlicedTracks + 1) * kSlicedScenes;
    const size_t staleCells = (1 + kSessionRefreshSlicesPerTurn) * kSessionRefreshSliceUnits;
    EXPECT_LE(rig.sent("sceneLayersChanged").size(), staleCells + newCells);
  }
}

// A refresh whose page or song went away between two slices stops: nothing more reaches the
// view and the refresh no longer holds it.
TEST(SessionRefreshTest, ARefreshStopsWhenItsPageOrSongGoesAway) {
  struct Case {
    const char* name;
    std::function<void(UiPublishRig&)> goAway;
  };
  const Case cases[] = {
      {"the web view session ends", [](UiPublishRig&) { ShutdownMainShellWebViewRuntime(); }},
      {"another view becomes the main one",
       [](UiPublishRig&) { SetMainShellWebView(std::make_shared<test::FakeWebView>()); }},
      {"a new project session", [](UiPublishRig& rig) { rig.song().projectSessionGeneration.fetch_add(1); }},
      {"the runtime has no song", [](UiPublishRig&) { ClearRuntimeContext(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UiPublishRig rig({0, 1, 2, 3}, kSlicedScenes);
    ASSERT_NO_FATAL_FAILURE(StartSlicedRefresh(rig));
    c.goAway(rig);
    const size_t posted = rig.view.posted.size();
    ASSERT_TRUE(rig.host.runNext());  // the turn of the next slice
    EXPECT_FALSE(IsSessionRefreshInFlight());
    EXPECT_EQ(rig.view.posted.size(), posted);
    EXPECT_TRUE(rig.host.pending.empty());
    const long holders = GetMainShellWebView() == rig.viewPtr ? 2 : 1;  // the rig, and the main view's slot
    EXPECT_EQ(rig.viewPtr.use_count(), holders);
  }
}

}  // namespace
}  // namespace tw
