/*
 * Checks, from a single thread, who owns a command or event after a post, a refusal, a drain and a
 * teardown, and which refusals count as drops. The fixture gives each test fresh buses and a
 * cleared runtime context. Tests mostly post through the free functions, then acquire the bus and
 * pop from it directly to see what was queued. Whoever ends up holding a payload with heap parts
 * has to release it.
 */
#include "bus/ui_buses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runtime_context.h"
#include "bus/ui_event_publishers.h"

namespace tw {
namespace {

class UiBusesTest : public ::testing::Test {
 protected:
  // A published context with shuttingDown set makes posts fail, so the context is cleared before
  // any test posts.
  void SetUp() override {
    ClearRuntimeContext();
    CreateUiBuses();
  }
  void TearDown() override {
    DestroyUiBuses();
    ClearRuntimeContext();
  }

  // The boxed name gives the command something to own, so a test has to post it, or release it if
  // the post is refused.
  static CoreCommand NamedCommand(int32_t trackId, const char* name) {
    cmd::TrackSetName payload;
    payload.trackId = trackId;
    payload.name = HeapBox<std::string>::make(name);
    return CoreCommand(payload);
  }

  // Track and path are fixed, so the slot is what tells two loads apart. With restore set, this is
  // the one command in these tests that a keeping drain spares.
  static CoreCommand DeferredLoad(int32_t slot, bool restore) {
    cmd::TrackLoadPlugin payload;
    payload.trackId = 1;
    payload.slot = slot;
    payload.path = HeapBox<std::string>::make("/plugins/x.vst3");
    payload.projectRestore = restore ? 1 : 0;
    return CoreCommand(payload);
  }
};

TEST_F(UiBusesTest, PostedCommandArrivesAndPosterIsLeftEmpty) {
  CoreCommand command = NamedCommand(4, "Bass");
  ASSERT_TRUE(TryPostCoreCommand(command));
  // Alternative 0 is what a default command reports too, so an emptied command still reads as a
  // TransportPlay, not as nothing.
  EXPECT_EQ(command.alternative(), 0) << "ownership passed to the bus";

  CoreCommand popped;
  {
    // The bus reference ends with this block; the popped command owns its name and is read without
    // it.
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    ASSERT_TRUE(bus);
    ASSERT_TRUE(bus->tryPop(popped));
  }
  const auto* payload = popped.getIf<cmd::TrackSetName>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->trackId, 4);
  EXPECT_EQ(*payload->name, "Bass");
  ReleaseCoreCommand(popped);
}

TEST_F(UiBusesTest, FailedPostLeavesCommandWithItsStringsAndVectorsIntact) {
  for (uint64_t i = 0; i < kUiBusCapacity; ++i) {
    // A default command has no heap parts, so the fillers left in the ring need no release of
    // their own.
    CoreCommand filler;
    ASSERT_TRUE(TryPostCoreCommand(filler));
  }
  cmd::TrackSetInputChannels payload;
  payload.trackId = 2;
  payload.channels = HeapBox<std::vector<int32_t>>::make(std::vector<int32_t>{0, 1, 5});
  CoreCommand command(payload);
  // The ring holds exactly kUiBusCapacity commands, so this one is refused and counted once. The
  // poster still owns it, and releases it below.
  EXPECT_FALSE(TryPostCoreCommand(command));
  EXPECT_EQ(CoreCommandQueueDroppedCount(), 1u);
  const auto* kept = command.getIf<cmd::TrackSetInputChannels>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->trackId, 2);
  EXPECT_EQ(*kept->channels, (std::vector<int32_t>{0, 1, 5}));
  ReleaseCoreCommand(command);
}

TEST_F(UiBusesTest, PostIsRefusedWhileShuttingDownThoughTheRingHasRoom) {
  RuntimeContext context;
  context.shuttingDown = true;
  PublishRuntimeContext(context);
  CoreCommand command = NamedCommand(1, "x");
  EXPECT_FALSE(TryPostCoreCommand(command));
  EXPECT_NE(command.getIf<cmd::TrackSetName>(), nullptr);
  EXPECT_EQ(CoreCommandQueueDroppedCount(), 0u) << "a refusal at shutdown is not a drop";
  // The id is valid and the ring is empty, so only the shutdown flag can explain this refusal.
  int32_t id = 3;
  EXPECT_FALSE(PostTrackStateRefreshById(&id));
  ReleaseCoreCommand(command);
}

TEST_F(UiBusesTest, AbsentBusesRefuseAndCountersReadZero) {
  // TearDown destroys the buses once more after this, so destroying absent buses has to be
  // tolerated.
  DestroyUiBuses();
  CoreCommand command = NamedCommand(1, "x");
  EXPECT_FALSE(TryPostCoreCommand(command));
  EXPECT_NE(command.getIf<cmd::TrackSetName>(), nullptr);
  PostCoreCommand(command);  // released, not leaked
  UiEvent event;
  EXPECT_FALSE(TryPublishUiEvent(event));
  EXPECT_EQ(CoreCommandQueueDroppedCount(), 0u);
  EXPECT_EQ(GetUiBusDropCounters(), 0u);
  EXPECT_FALSE(AcquireUiEventBus());
  const CoreQueueDrainCounts counts = DrainCoreCommandQueue(true);
  EXPECT_EQ(counts.commands, 0u);
  EXPECT_EQ(counts.events, 0u);
}

TEST_F(UiBusesTest, CreatingTwiceKeepsTheQueuedCommands) {
  CoreCommand command = NamedCommand(1, "x");
  ASSERT_TRUE(TryPostCoreCommand(command));
  // Had the second call replaced the ring, the drain would count 0 commands instead of 1.
  CreateUiBuses();
  EXPECT_EQ(DrainCoreCommandQueue(false).commands, 1u);
}

TEST_F(UiBusesTest, DrainKeepsOnlyDeferredRestoreLoadsWhenAsked) {
  // Each case posts four commands: A, the restore load in slot 5, B and the plain load in slot 6.
  // Keeping discards A, B and slot 6, which is 3, and leaves 1; otherwise all 4 go.
  const struct {
    bool keep;
    uint64_t discarded;
    uint64_t left;
  } cases[] = {{true, 3, 1}, {false, 4, 0}};
  for (const auto& c : cases) {
    CoreCommand a = NamedCommand(1, "A");
    CoreCommand deferred = DeferredLoad(5, true);
    CoreCommand b = NamedCommand(2, "B");
    CoreCommand plainLoad = DeferredLoad(6, false);
    for (CoreCommand* command : {&a, &deferred, &b, &plainLoad}) {
      ASSERT_TRUE(TryPostCoreCommand(*command));
    }
    TempoChanged tempo{133.0};
    UiEvent event = UiEvent::From(tempo);
    ASSERT_TRUE(TryPublishUiEvent(event));

    const CoreQueueDrainCounts counts = DrainCoreCommandQueue(c.keep);
    EXPECT_EQ(counts.commands, c.discarded) << "keep=" << c.keep;
    EXPECT_EQ(counts.events, 1u);

    // Popping until the ring is empty also prepares the next case: a load left over from the first
    // would make the second discard 5 instead of 4.
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    uint64_t left = 0;
    CoreCommand rest;
    while (bus->tryPop(rest)) {
      ++left;
      const auto* load = rest.getIf<cmd::TrackLoadPlugin>();
      ASSERT_NE(load, nullptr);
      EXPECT_EQ(load->slot, 5);
      EXPECT_EQ(*load->path, "/plugins/x.vst3");
      ReleaseCoreCommand(rest);
    }
    EXPECT_EQ(left, c.left);
  }
}

// What the user is told outlives the drain, in its order; the old session's state does not.
// The edits among the discarded commands are counted apart from what the reset makes up for.
TEST_F(UiBusesTest, DrainKeepsInformationMessagesAndCountsTheEditsItDiscards) {
  // A failed ASSERT inside a lambda leaves only the lambda, so the test runs on and the counts
  // below fail as well.
  const auto post = [](CoreCommand command) { ASSERT_TRUE(TryPostCoreCommand(command)); };
  post(NamedCommand(1, "A"));
  post(CoreCommand(cmd::TransportStop{}));
  post(CoreCommand(cmd::RequestTrackState{1}));
  post(CoreCommand(cmd::SceneCreate{}));
  post(CoreCommand(cmd::UndoGestureBegin{7}));
  const auto publish = [](auto record) {
    UiEvent event = UiEvent::From(record);
    ASSERT_TRUE(TryPublishUiEvent(event));
  };
  // Messages and state records alternate, so the drain has to pick the messages out from between
  // the others and keep their order.
  publish(TempoChanged{120.0});
  publish(InfoMessage{-1, 1002, "first"});
  publish(SessionStructureChanged{"track-add"});
  publish(InfoMessage{3, 1001, "second"});

  const CoreQueueDrainCounts counts = DrainCoreCommandQueue(false);
  EXPECT_EQ(counts.commands, 5u);
  EXPECT_EQ(counts.edits, 2u) << "the name and the scene; not the stop, the state request or the gesture";
  // Counts what was discarded, the tempo and the structure change; the two messages that stay are
  // not included.
  EXPECT_EQ(counts.events, 2u);

  UiEventBusRef bus = AcquireUiEventBus();
  std::vector<std::string> left;
  UiEvent event;
  while (bus->tryPop(event)) {
    const InfoMessage* info = event.getIf<InfoMessage>();
    // The text is copied before the release, which ends the life of the record. Any other record
    // that survived would show up as "?" and break the comparison.
    left.push_back(info ? std::to_string(info->trackId) + ":" + std::to_string(info->code) + ":" + info->text : "?");
    ReleaseUiEvent(event);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"-1:1002:first", "3:1001:second"}));
}

TEST_F(UiBusesTest, DestroyReleasesWhatIsStillQueued) {
  for (int i = 0; i < 10; ++i) {
    CoreCommand command = NamedCommand(i, "queued at shutdown");
    ASSERT_TRUE(TryPostCoreCommand(command));
    // The long text gives the string a heap block of its own, so freeing the box without
    // destroying the string would still leak.
    InfoMessage message{-1, 1002, "a message text that no short string holds"};
    UiEvent event = UiEvent::From(message);
    ASSERT_TRUE(TryPublishUiEvent(event));
  }
  // The leak checker fails the run if the boxes and their strings were not freed.
  DestroyUiBuses();
  EXPECT_FALSE(AcquireCoreCommandBus());
}

TEST_F(UiBusesTest, SceneLayersRefreshCarriesTrackAndScene) {
  // Both ids travel in one packed argument; the negative track shows that its sign survives and
  // does not spill into the scene.
  PostSceneLayersRefreshCommand(PackSceneLayersRefresh(-2, 17));
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  CoreCommand command;
  ASSERT_TRUE(bus->tryPop(command));
  const auto* refresh = command.getIf<cmd::RequestCellLayers>();
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ(refresh->trackId, -2);
  EXPECT_EQ(refresh->sceneId, 17);
}

}  // namespace
}  // namespace tw
