// The event pump on the injected clock: its budget, the order of what a run posts, the
// transport cadence, structure-change bursts, the coarse refresh, drops by session generation,
// the dispatch rows it answers itself, and its schedule across web-view sessions.
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>
#include <stdexcept>

#include <gtest/gtest.h>

#include "bus/ui_event_publishers.h"
#include "core/commands/ui_snapshot_builders.h"
#include "session/layers/layer.h"
#include "support/layer_material.h"
#include "support/log_capture.h"
#include "ui/publish/plugin_slot_snapshots.h"
#include "ui/publish/ui_capture_status_source.h"
#include "ui/ui_publish_rig.h"
#include "ui/publish/ui_pump_state.h"

namespace tw {
namespace {

using test::UiPublishRig;

template <class T>
void Publish(T record) {
  UiEvent event = UiEvent::From(record);
  ASSERT_TRUE(TryPublishMovedUiEvent(event));
}

void PublishTempo(double bpm) { ASSERT_TRUE(PublishTempoChanged(&bpm)); }

TransportChanged Transport(int32_t bar) {
  TransportChanged t;
  t.playing = true;
  t.bar = bar;
  t.bpm = 120.0;
  return t;
}

size_t CountType(const UiPublishRig& rig, const std::string& type) { return rig.sent(type).size(); }

TEST(UiEventPumpTest, RunsHandleAtMost128EventsEach) {
  UiPublishRig rig;
  for (int i = 0; i < 300; ++i) PublishTempo(100.0 + i);
  const size_t expectedAfter[] = {128, 256, 300, 300};
  for (size_t run = 0; run < std::size(expectedAfter); ++run) {
    rig.host.now += 16;
    rig.pump();
    EXPECT_EQ(CountType(rig, "tempo"), expectedAfter[run]) << "run " << run;
  }
  EXPECT_EQ(rig.sent("tempo").back()["bpm"], 399.0);
}

TEST(UiEventPumpTest, TransportGoesOutOnceAfterTheRunsEventsWithTheLastRecord) {
  UiPublishRig rig;
  Publish(Transport(1));
  Publish(Transport(2));
  MasterStateChanged master;
  Publish(master);
  Publish(Transport(3));
  rig.pump();
  std::vector<std::string> order;
  for (const std::string& type : rig.view.Types())
    if (type == "masterState" || type == "stateChanged") order.push_back(type);
  EXPECT_EQ(order, (std::vector<std::string>{"masterState", "stateChanged"}));
  EXPECT_EQ(rig.sent("stateChanged").at(0)["bar"], 3);
}

TEST(UiEventPumpTest, TransportIsHeldToOnePost16MsApartAndCachedMeanwhile) {
  UiPublishRig rig;
  struct Step {
    int64_t advanceMs;
    int32_t bar;
    size_t postedAfter;
  };
  const Step steps[] = {{0, 1, 1}, {8, 2, 1}, {7, 3, 1}, {1, 4, 2}, {40, 5, 3}};
  for (const Step& step : steps) {
    rig.host.now += step.advanceMs;
    Publish(Transport(step.bar));
    rig.pump();
    EXPECT_EQ(CountType(rig, "stateChanged"), step.postedAfter) << "bar " << step.bar;
    TransportChanged cached;
    ASSERT_TRUE(TryGetCachedTransportState(cached));
    EXPECT_EQ(cached.bar, step.bar);
  }
  EXPECT_EQ(rig.sent("stateChanged").back()["bar"], 5);
}

TEST(UiEventPumpTest, StructureChangeBurstGivesOneRefreshAfterTheLastEvent) {
  UiPublishRig rig;
  test::LogCapture log;
  const char* reasons[] = {"track-add", "track-delete", "track-reorder"};
  for (const char* reason : reasons) {
    Publish(SessionStructureChanged{reason});
    rig.pump();
    rig.host.now += 10;
  }
  EXPECT_EQ(CountType(rig, "sessionInit"), 0u);
  rig.host.now += 6;  // 16 ms after the last event
  rig.pump();
  EXPECT_EQ(CountType(rig, "sessionInit"), 1u);
  rig.host.now += 100;
  rig.pump();
  EXPECT_EQ(CountType(rig, "sessionInit"), 1u);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] SessionRebuild reason=track-reorder"), std::string::npos);
  EXPECT_EQ(text.find("reason=track-add"), std::string::npos);
}

TEST(UiEventPumpTest, StructureChangeWithoutReasonIsLoggedAsStructureChange) {
  UiPublishRig rig;
  test::LogCapture log;
  Publish(SessionStructureChanged{""});
  rig.pump();
  rig.host.now += 16;
  rig.pump();
  EXPECT_EQ(CountType(rig, "sessionInit"), 1u);
  EXPECT_NE(log.Finish().find("[DIAG] SessionRebuild reason=structure-change"), std::string::npos);
}

TEST(UiEventPumpTest, RefreshThatCannotQueueItsCommandsIsRepeatedByTheCoarseRefresh) {
  UiPublishRig rig;
  // The tracks' current cells wait for the render while the stream plays, so the refresh asks
  // the core for them.
  ASSERT_NE(test::AddAudioLayer(rig.song(), 0, 0, 4410), nullptr);
  ASSERT_NE(test::AddAudioLayer(rig.song(), 1, 0, 4410), nullptr);
  test::RunningEngineFlags running;
  for (;;) {
    CoreCommand filler{cmd::RequestTrackState{0}};
    if (!TryPostCoreCommand(filler)) break;
  }
  Publish(SessionStructureChanged{"track-add"});
  rig.pump();
  rig.host.now += 16;
  rig.pump();
  // The structure refresh loses its commands and asks for the coarse one, which runs in the
  // same run and loses its own too.
  EXPECT_EQ(CountType(rig, "sessionInit"), 2u);
  EXPECT_EQ(CoarseFullRefreshPending.load(), 1);

  DestroyUiBuses();
  CreateUiBuses();
  rig.host.now += 16;
  rig.pump();
  EXPECT_EQ(CountType(rig, "sessionInit"), 3u);
  EXPECT_EQ(CoarseFullRefreshPending.load(), 0);
  rig.host.now += 16;
  rig.pump();
  EXPECT_EQ(CountType(rig, "sessionInit"), 3u);
}

// A refresh still going out reads every cell and track when it sends it: the coarse refresh
// asked for meanwhile does not cut it but follows it once it has ended.
TEST(UiEventPumpTest, CoarseRefreshWaitsForTheRefreshInFlightToEnd) {
  UiPublishRig rig({0, 1, 2, 3}, kSessionRefreshSliceUnits / 2);  // two slices of cells
  SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song());
  ASSERT_TRUE(IsSessionRefreshInFlight());
  CoarseFullRefreshPending.store(1);
  rig.pump();
  EXPECT_EQ(CountType(rig, "sessionInit"), 1u);
  EXPECT_EQ(CoarseFullRefreshPending.load(), 1);

  rig.finishRefresh();
  EXPECT_EQ(CountType(rig, "trackState"), 4u) << "the first refresh went out whole";
  rig.pump();
  EXPECT_EQ(CountType(rig, "sessionInit"), 2u);
  EXPECT_EQ(CoarseFullRefreshPending.load(), 0);
}

TEST(UiEventPumpTest, EventsOfAnEarlierSessionGenerationAreDropped) {
  UiPublishRig rig;
  const uint64_t current = rig.song().projectSessionGeneration.load();
  for (uint64_t generation : {current - 1, current}) {
    SessionHistoryState history;
    history.sessionGeneration = generation;
    Publish(std::move(history));
    ClipsPoolState pool;
    pool.projectSessionGeneration = generation;
    Publish(std::move(pool));
  }
  rig.pump();
  ASSERT_EQ(CountType(rig, "sessionHistoryState"), 1u);
  EXPECT_EQ(rig.sent("sessionHistoryState")[0]["sessionGeneration"], current);
  ASSERT_EQ(CountType(rig, "clipsPoolState"), 1u);
}

// The page's messages of these types, in order, without their stamps.
std::vector<nlohmann::json> SentOfTypes(const UiPublishRig& rig, const std::vector<std::string>& types) {
  std::vector<nlohmann::json> out;
  for (size_t i = 0; i < rig.view.posted.size(); ++i) {
    nlohmann::json message = rig.view.Message(i);
    if (std::find(types.begin(), types.end(), message.value("type", "")) == types.end()) continue;
    message.erase("uiStateSeq");
    out.push_back(std::move(message));
  }
  return out;
}

// The core posts notices for a track's state and a cell's layers in place of the records: the
// page gets, in the notice's place among the other events, the very message the record built then
// and posted would have given.
TEST(UiEventPumpTest, NoticesGoOutAsTheMessagesOfTheRecordsTheyStandForInTheirPlace) {
  UiPublishRig rig({0, 1}, 2);
  Layer* layer = test::AddAudioLayer(rig.song(), 1, 0, 4410, 2);
  ASSERT_NE(layer, nullptr);
  layer->Mute = true;
  rig.song().get_track_by_id(1)->set_volume(0.25f);
  const std::vector<std::string> types = {"tempo", "trackState", "sceneLayersChanged"};

  PublishTempo(100.0);
  ASSERT_TRUE(PublishTrackStateNotice(1));
  ASSERT_TRUE(PublishSceneLayersNotice(1, 0, false));
  PublishTempo(101.0);
  rig.pump();
  const std::vector<nlohmann::json> fromNotices = SentOfTypes(rig, types);

  rig.view.Clear();
  PublishTempo(100.0);
  Publish(makeTrackState(&rig.song(), 1));
  Publish(makeSceneLayersChanged(&rig.song(), 1, 0));
  PublishTempo(101.0);
  rig.host.now += 16;
  rig.pump();
  const std::vector<nlohmann::json> fromRecords = SentOfTypes(rig, types);

  ASSERT_EQ(fromNotices.size(), 4u);
  EXPECT_EQ(fromNotices, fromRecords);
  EXPECT_EQ(fromNotices[1]["trackId"], "t2");
  EXPECT_EQ(fromNotices[2]["layers"].size(), 1u);
}

// A cell the core found ready to publish, whose playback snapshots went stale again before the
// pump rendered its notice (a new transport run), is not rendered early: the core is asked for
// it again, and renders once the snapshots are current. A notice an edit posts does not wait.
TEST(UiEventPumpTest, ACellNoticeThatWaitsForPlaybackIsRenderedOnlyOnceTheSnapshotsAreCurrent) {
  UiPublishRig rig({0, 1}, 2);
  Layer* layer = test::AddAudioLayer(rig.song(), 1, 0, 4410, 2);
  ASSERT_NE(layer, nullptr);
  test::RunningEngineFlags running;
  const auto askedCells = [] {
    std::vector<std::pair<int32_t, int32_t>> asked;
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    CoreCommand command;
    while (bus && bus->tryPop(command)) {
      if (const auto* p = command.getIf<cmd::RequestCellLayers>()) asked.push_back({p->trackId, p->sceneId});
      ReleaseCoreCommand(command);
    }
    return asked;
  };
  askedCells();

  ASSERT_TRUE(PublishSceneLayersNotice(1, 0, true));
  rig.pump();
  EXPECT_EQ(CountType(rig, "sceneLayersChanged"), 0u);
  EXPECT_EQ(askedCells(), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}}));

  ASSERT_TRUE(PublishSceneLayersNotice(1, 0, false));
  rig.host.now += 16;
  rig.pump();
  EXPECT_EQ(CountType(rig, "sceneLayersChanged"), 1u) << "an edit's notice renders the cell as it is";
  EXPECT_TRUE(askedCells().empty());

  layer->publish_audio_playback_snapshot(0.0, 0.0, 4.0, 0.0, 1.0, -1.0, -1.0, false, 0, 0.0,
                                         rig.song().transportResetSerial.load(), layer->get_phase_revision());
  ASSERT_TRUE(PublishSceneLayersNotice(1, 0, true));
  rig.host.now += 16;
  rig.pump();
  ASSERT_EQ(CountType(rig, "sceneLayersChanged"), 2u);
  EXPECT_EQ(rig.sent("sceneLayersChanged")[1]["layers"][0]["audioPlaybackSnapshotValid"], true);
  EXPECT_TRUE(askedCells().empty());
}

TEST(UiEventPumpTest, WithoutWebViewEventsWaitAndTimedWorkStillRuns) {
  UiPublishRig rig;
  PublishTempo(90.0);
  PumpMainShellSpaEvents(nullptr);
  EXPECT_TRUE(rig.view.posted.empty());
  EXPECT_EQ(GetUiPumpState().lastEnginePerfMs, rig.host.now);
  EXPECT_EQ(GetUiPumpState().lastMeterRunMs, rig.host.now);
  rig.host.now += 16;
  rig.pump();
  EXPECT_EQ(CountType(rig, "tempo"), 1u);
}

TEST(UiEventPumpTest, EventsThePumpAnswersItselfBecomeTheirReplies) {
  UiPublishRig rig({3, 7});
  struct Row {
    std::function<void()> publish;
    std::string type;
    nlohmann::json expected;  // members that must match
  };
  const Row rows[] = {
      {[] { ASSERT_TRUE(PublishMidiPanicDone()); }, "ack", {{"op", "midiPanic"}, {"ok", true}}},
      {[] {
         const double base = 97.5;
         ASSERT_TRUE(PublishBpmNoteBaseCaptured(&base));
       },
       "ack",
       {{"op", "bpmNote:captureBase"}, {"ok", true}, {"baseBpm", 97.5}}},
      {[] { Publish(RmTakePromoteResult{true, 7, 5, 3, 0, -1, ""}); },
       "ack",
       {{"op", "rmTakePromoteToCell"}, {"trackId", "t2"}, {"targetTrackId", "t1"}, {"targetSceneId", "sc1"}}},
      {[] { Publish(RmTakeDeleteResult{false, 99, 5, false, false, false, "takeNotFound"}); },
       "ack",
       {{"op", "rmTakeDelete"}, {"ok", false}, {"trackId", ""}, {"error", "takeNotFound"}}},
      {[] { Publish(InfoMessage{-1, 0, "saved"}); }, "infoMessage", {{"code", 0}, {"text", "saved"}}},
  };
  for (const Row& row : rows) {
    rig.view.Clear();
    row.publish();
    rig.pump();
    const auto sent = rig.sent(row.type);
    ASSERT_EQ(sent.size(), 1u) << row.expected.dump();
    for (const auto& [key, value] : row.expected.items()) EXPECT_EQ(sent[0][key], value) << key;
  }
  EXPECT_FALSE(rig.sent("infoMessage")[0].contains("trackId"));
}

TEST(UiEventPumpTest, RmTakePromoteLeavesOutANegativeLayer) {
  UiPublishRig rig({3, 7});
  Publish(RmTakePromoteResult{true, 7, 5, 3, 0, -1, ""});
  Publish(RmTakePromoteResult{true, 7, 5, 3, 1, 12, ""});
  rig.pump();
  const auto acks = rig.sent("ack");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_FALSE(acks[0].contains("layerId"));
  EXPECT_EQ(acks[1]["layerId"], "12");
  EXPECT_EQ(acks[1]["targetSceneId"], "sc2");
}

TEST(UiEventPumpTest, PluginSlotsGoOutOnlyWhenTheChainDiffersFromTheLastSent) {
  UiPublishRig rig({3, 7});
  PluginSlotsChanged slots;
  slots.trackId = 7;
  slots.occupied[2] = true;
  slots.names[2] = "EQ";
  struct Step {
    std::function<void(PluginSlotsChanged&)> edit;
    bool fullResetBefore;
    size_t sentAfter;
  };
  const Step steps[] = {
      {[](PluginSlotsChanged&) {}, false, 1},
      {[](PluginSlotsChanged&) {}, false, 1},
      {[](PluginSlotsChanged& s) { s.changedSlot = 9; }, false, 1},
      {[](PluginSlotsChanged& s) { s.gainParams[2][0] = 0.5; }, false, 2},
      {[](PluginSlotsChanged&) {}, true, 3},
      {[](PluginSlotsChanged& s) { s.delayParams[4][1] = std::nan(""); }, false, 4},
      {[](PluginSlotsChanged&) {}, false, 5},
  };
  for (const Step& step : steps) {
    step.edit(slots);
    if (step.fullResetBefore) SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song(), true);
    Publish(PluginSlotsChanged(slots));
    rig.pump();
    EXPECT_EQ(CountType(rig, "pluginSlotsChanged"), step.sentAfter);
  }
  EXPECT_FALSE(rig.sent("pluginSlotsChanged")[0].contains("changedSlot"));
  EXPECT_EQ(rig.sent("pluginSlotsChanged")[0]["trackId"], "t2");
}

// The latencies are looked at every 500 ms, but the page is only sent a report that differs from
// the last one its web-view session got, or one after a full refresh.
TEST(UiEventPumpTest, LatencyReportGoesOutWhenItChangedAndNotOnIdleRuns) {
  UiPublishRig rig;
  AudioServer& server = *AudioServer::instance();
  const double rate = server.sampleRate.load();
  struct Step {
    const char* name;
    std::function<void()> before;
    size_t sentAfter;
  };
  const Step steps[] = {
      {"the first report", [] {}, 1},
      {"idle", [] {}, 1},
      {"still idle", [] {}, 1},
      {"the engine's rate changed", [&] { server.sampleRate.store(rate + 1000.0); }, 2},
      {"idle at the new rate", [] {}, 2},
      {"a full refresh of the page", [&] { SendMainShellSessionInitAndRefreshSpa(&rig.view, &rig.song(), false); }, 3},
      {"a new web-view session", [] { AdvanceMainShellSessionGeneration(); }, 4},
      {"idle once more", [] {}, 4},
  };
  for (const Step& step : steps) {
    step.before();
    for (int run = 0; run < 40; ++run) {  // 640 ms of pump runs: more than one report period
      rig.host.now += 16;
      rig.pump();
    }
    EXPECT_EQ(CountType(rig, "pluginLatencyReport"), step.sentAfter) << step.name;
  }
  server.sampleRate.store(rate);
  EXPECT_EQ(rig.sent("pluginLatencyReport")[1]["chains"]["master"]["sampleRate"],
            static_cast<uint64_t>(rate + 1000.0));
}

TEST(UiEventPumpTest, ScheduleFollowsTheSessionGenerationAndSurvivesAFailingRun) {
  UiPublishRig rig;
  const uint64_t token = AdvanceMainShellSessionGeneration();
  StartMainShellEventPump(token);
  ASSERT_EQ(rig.host.pending.size(), 1u);
  EXPECT_EQ(rig.host.pending.front().delayMs, 16);

  SetCaptureStatusSourceForTesting([]() -> VideoCaptureStatus { throw std::runtime_error("capture gone"); });
  ASSERT_TRUE(rig.host.runNext());
  EXPECT_EQ(rig.host.pending.size(), 1u);

  // The generation moves on inside a run: that run completes, none follows.
  SetCaptureStatusSourceForTesting([] {
    AdvanceMainShellSessionGeneration();
    return VideoCaptureStatus{};
  });
  PublishTempo(80.0);
  ASSERT_TRUE(rig.host.runNext());
  SetCaptureStatusSourceForTesting(nullptr);
  EXPECT_EQ(CountType(rig, "tempo"), 1u);
  EXPECT_TRUE(rig.host.pending.empty());

  // A pump started for a session that is no longer current never runs.
  StartMainShellEventPump(token);
  EXPECT_TRUE(rig.host.pending.empty());
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(UiEventPumpMidiTest, MappingListRefreshGoesOutOnlyForTheCurrentSession) {
  UiPublishRig rig;
  const uint64_t current = rig.song().projectSessionGeneration.load();
  Publish(MidiMapListChanged{current - 1});
  rig.pump();
  EXPECT_TRUE(rig.sent("midiMapAllList").empty());
  Publish(MidiMapListChanged{current});
  rig.pump();
  ASSERT_EQ(rig.sent("midiMapAllList").size(), 1u);
  EXPECT_EQ(rig.sent("midiMapAllList")[0]["projectSessionGeneration"], current);
}

TEST(UiEventPumpMidiTest, FailedCcCalibrationIsAnsweredWithItsCaptureId) {
  UiPublishRig rig;
  rig.song().ccLearnCaptureId.store(17);  // the controller value learn's own id
  rig.song().ccLearnState.store(3);  // finished capture, but no mapping it could apply to
  rig.pump();
  const auto acks = rig.sent("ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["op"], "midiMap:learnCcButtonComplete");
  EXPECT_EQ(acks[0]["ok"], false);
  EXPECT_EQ(acks[0]["error"], "mapping changed or CC calibration invalid");
  EXPECT_EQ(acks[0]["captureId"], 17);
  EXPECT_TRUE(rig.sent("midiMapAllList").empty());
  EXPECT_EQ(rig.song().ccLearnState.load(), 0);
}

}  // namespace
}  // namespace tw
