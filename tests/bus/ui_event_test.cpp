/*
 * Checks the UI event first as a value, then on its way through the bus. The value tests cover how
 * records get into an event, what it reports when empty or released, and its size. The bus tests
 * compare the ways to publish, which differ in what the caller has left: a refused typed push
 * leaves the record whole, a publish function takes the owned parts even when it fails, and the
 * device selection copy leaves the caller's strings alone.
 */
#include "bus/ui_event.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime_context.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"

namespace tw {
namespace {

// A publisher that leaves fields unset sends these values, so changing a default changes what
// receivers see.
TEST(UiEventTest, TransportRecordDefaultsToNoLoop) {
  TransportChanged transport;
  EXPECT_FALSE(transport.loopEnabled);
  EXPECT_EQ(transport.loopStart, 0.0);
  EXPECT_EQ(transport.loopEnd, 0.0);
  MasterStateChanged master;
  EXPECT_EQ(master.volume, 1.0);
  EXPECT_EQ(master.outChannels, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(master.masterLoCutFreq, 80.0f);
  EXPECT_EQ(master.masterHiCutFreq, 12000.0f);
}

TEST(UiEventTest, PlainRecordsAreCopiedOwnedRecordsAreMoved) {
  TempoChanged tempo{128.5};
  UiEvent plain = UiEvent::From(tempo);
  ASSERT_TRUE(plain.holds<TempoChanged>());
  EXPECT_EQ(plain.getIf<TempoChanged>()->bpm, 128.5);
  EXPECT_EQ(plain.getIf<TrackState>(), nullptr);

  TrackState state;
  state.trackId = 12;
  state.name = "Drums";
  state.inChannels = {0, 1};
  UiEvent owned = UiEvent::From(state);
  ASSERT_TRUE(owned.holds<TrackState>());
  // Pins the number of TrackState; renumbering the alternatives fails here.
  EXPECT_EQ(owned.index(), 26);
  EXPECT_EQ(owned.getIf<TrackState>()->name, "Drums");
  EXPECT_EQ(owned.getIf<TrackState>()->inChannels, (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(state.name.empty()) << "owned parts change owner";
  ReleaseUiEvent(owned);
  EXPECT_EQ(owned.index(), 0);
}

TEST(UiEventTest, EmptyEventHoldsNoAlternative) {
  UiEvent event = UiEvent::Empty();
  EXPECT_TRUE(event.empty());
  EXPECT_EQ(event.index(), UiEvent::kNoAlternative);
  EXPECT_EQ(event.getIf<TransportChanged>(), nullptr);
  // Releasing an event that holds nothing has to be accepted.
  ReleaseUiEvent(event);
}

// The ring has room for kUiBusCapacity events, so each byte added to the event is paid that many
// times.
TEST(UiEventTest, EventStaysSmallEnoughToPreallocate) {
  // Large records ride in a box, so a cell costs the size of the largest plain record.
  EXPECT_LE(sizeof(UiEvent), 128u);
}

class UiEventPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearRuntimeContext();
    CreateUiBuses();
  }
  void TearDown() override { DestroyUiBuses(); }

  // Expects an empty bus and fills it to the last cell without a drop, so the next push is refused
  // and the drop count goes from 0 to 1. A failed ASSERT leaves only this helper, not the calling
  // test.
  static void FillEventBus() {
    UiEventBusRef bus = AcquireUiEventBus();
    for (uint64_t i = 0; i < kUiBusCapacity; ++i) {
      UiEvent event;
      ASSERT_TRUE(bus->tryPush(event));
    }
  }

  static UiEvent PopOne() {
    UiEventBusRef bus = AcquireUiEventBus();
    UiEvent event = UiEvent::Empty();
    // EXPECT is used because ASSERT can't return from a function with a result. The caller takes
    // over the event and releases it if the record owns anything.
    EXPECT_TRUE(bus->tryPop(event));
    return event;
  }
};

TEST_F(UiEventPublishTest, TypedPushIntoFullBusLeavesRecordUntouched) {
  FillEventBus();
  TrackState state;
  state.trackId = 3;
  state.name = "Keys";
  state.outChannels = {-2, -2};
  UiEventBusRef bus = AcquireUiEventBus();
  // The record stays whole and the refusal counts as a drop, so a caller can retry with the same
  // record, but each failed try adds to the count.
  EXPECT_FALSE(bus->tryPush(state));
  EXPECT_EQ(bus->dropped(), 1u);
  EXPECT_EQ(state.name, "Keys");
  EXPECT_EQ(state.outChannels, (std::vector<int32_t>{-2, -2}));
}

TEST_F(UiEventPublishTest, TypedPushDeliversTheRecord) {
  SessionHistoryState history;
  history.undoText = "Undo Rename Track";
  history.undoEntries = {{"Rename Track", 1}};
  {
    // The record owns a string and a vector whose entries hold strings; the checks below look at
    // both levels after the move.
    UiEventBusRef bus = AcquireUiEventBus();
    ASSERT_TRUE(bus->tryPush(history));
  }
  UiEvent event = PopOne();
  const auto* got = event.getIf<SessionHistoryState>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->undoText, "Undo Rename Track");
  ASSERT_EQ(got->undoEntries.size(), 1u);
  EXPECT_EQ(got->undoEntries[0].label, "Rename Track");
  ReleaseUiEvent(event);
}

TEST_F(UiEventPublishTest, PublishFunctionIntoFullBusLosesOwnedPartsAndCountsDrop) {
  FillEventBus();
  TrackState state;
  state.name = "Lost";
  // Unlike the typed push above, the publish function has already taken the name when the bus
  // refuses, so the caller has nothing left to retry with.
  EXPECT_FALSE(PublishTrackState(state));
  EXPECT_EQ(GetUiBusDropCounters(), 1u);
  EXPECT_TRUE(state.name.empty());
}

TEST_F(UiEventPublishTest, DeviceSelectionCopyKeepsCallerStringsPlainMovesThem) {
  // Only the copying publisher keeps the caller's strings. The plain one empties them whether it
  // succeeds, as in the second case, or meets a full bus, as in the third.
  const struct {
    bool copy;
    bool fullBus;
    bool published;
    bool stringsKept;
  } cases[] = {{true, false, true, true}, {false, false, true, false}, {false, true, false, false}};
  for (const auto& c : cases) {
    // CreateUiBuses keeps a bus that already exists, so the old one must go first to give each
    // case an empty ring.
    DestroyUiBuses();
    CreateUiBuses();
    if (c.fullBus) {
      FillEventBus();
    }
    AudioDeviceSelection selection;
    selection.sampleRate = 48000.0;
    selection.hostApi = "JACK Audio Connection Kit";
    selection.inputDevice = "system";
    selection.outputDevice = "system";
    const bool published = c.copy ? PublishAudioDeviceSelectionCopy(selection) : PublishAudioDeviceSelection(selection);
    EXPECT_EQ(published, c.published) << "copy=" << c.copy << " full=" << c.fullBus;
    EXPECT_EQ(!selection.hostApi.empty(), c.stringsKept);
    EXPECT_EQ(!selection.outputDevice.empty(), c.stringsKept);
    // In the refused case the ring holds only fillers, and PopOne would return one of those
    // instead of a selection.
    if (c.published) {
      UiEvent event = PopOne();
      const auto* got = event.getIf<AudioDeviceSelection>();
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->hostApi, "JACK Audio Connection Kit");
      EXPECT_EQ(got->sampleRate, 48000.0);
      ReleaseUiEvent(event);
    }
  }
}

// The value publishers take a pointer and answer false for null. The three accepted events are
// popped in the order published; the last carries no value, so only its type is checked.
TEST_F(UiEventPublishTest, OneValuePublishersCarryTheValueAndRefuseNull) {
  const double bpm = 97.0;
  const int32_t trackId = 8;
  EXPECT_TRUE(PublishTempoChanged(&bpm));
  EXPECT_TRUE(PublishTrackCleared(&trackId));
  EXPECT_TRUE(PublishMidiPanicDone());
  EXPECT_FALSE(PublishTempoChanged(nullptr));
  EXPECT_FALSE(PublishMasterClipChanged(nullptr));
  UiEvent tempo = PopOne();
  ASSERT_TRUE(tempo.holds<TempoChanged>());
  EXPECT_EQ(tempo.getIf<TempoChanged>()->bpm, 97.0);
  UiEvent cleared = PopOne();
  ASSERT_TRUE(cleared.holds<TrackCleared>());
  EXPECT_EQ(cleared.getIf<TrackCleared>()->trackId, 8);
  EXPECT_TRUE(PopOne().holds<MidiPanicDone>());
}

TEST_F(UiEventPublishTest, MovedEventLeavesCallerEmptyAndIsDelivered) {
  InfoMessage info{-2, 1001, "Plug-in chain refused"};
  UiEvent event = UiEvent::From(info);
  EXPECT_TRUE(TryPublishMovedUiEvent(event));
  // The event is back at index 0, as after a release, so only the popped one has text to free.
  EXPECT_EQ(event.index(), 0);
  UiEvent got = PopOne();
  ASSERT_TRUE(got.holds<InfoMessage>());
  EXPECT_EQ(got.getIf<InfoMessage>()->trackId, -2);
  EXPECT_EQ(got.getIf<InfoMessage>()->text, "Plug-in chain refused");
  ReleaseUiEvent(got);
}

// Covers a record with strings and a plain one. The return value is the only sign of the loss,
// since the drop counters read 0 without buses.
TEST_F(UiEventPublishTest, PublishersReturnFalseWithoutABus) {
  DestroyUiBuses();
  LayerRequestResult result;
  result.requestId = "r1";
  EXPECT_FALSE(PublishLayerRequestResult(result));
  TransportChanged transport;
  EXPECT_FALSE(PublishTransportChanged(transport));
  EXPECT_FALSE(AcquireUiEventBus());
}

// A refresh travels on the command bus, not the event bus: it carries only the track id and asks
// for the state instead of delivering it.
TEST_F(UiEventPublishTest, TrackStateRefreshPostsRequestTrackState) {
  const int32_t id = 42;
  ASSERT_TRUE(PostTrackStateRefreshById(&id));
  EXPECT_FALSE(PostTrackStateRefreshById(nullptr));
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  CoreCommand command;
  ASSERT_TRUE(bus->tryPop(command));
  ASSERT_NE(command.getIf<cmd::RequestTrackState>(), nullptr);
  EXPECT_EQ(command.getIf<cmd::RequestTrackState>()->trackId, 42);
}

}  // namespace
}  // namespace tw
