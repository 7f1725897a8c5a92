// Race tests of the lock-free ring and the bus lifetime; they are meant to run under
// ThreadSanitizer as well as under the address sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core_thread_control.h"
#include "runtime/runtime_context.h"
#include "queue/bounded_mpmc_queue.h"
#include "bus/ui_buses.h"

namespace tw {
namespace {

struct Item {
  uint32_t producer = 0;
  uint32_t sequence = 0;
};

// Several producers and consumers on a small ring, so it wraps and fills many times: every value
// arrives exactly once, and each consumer sees each producer's values in the order pushed.
template <class Queue>
void CheckEveryValueArrivesOnceInPerProducerOrder(int consumers) {
  constexpr uint32_t kProducers = 4;
  constexpr uint32_t kPerProducer = 20000;
  Queue queue(64);
  std::atomic<uint64_t> popped{0};
  std::vector<std::vector<Item>> seen(consumers);

  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      Item item;
      while (popped.load() < uint64_t{kProducers} * kPerProducer) {
        if (queue.tryPop(item)) {
          seen[c].push_back(item);
          popped.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (uint32_t p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (uint32_t s = 0; s < kPerProducer; ++s) {
        Item item{p, s};
        while (!queue.tryPush(item)) {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }

  std::vector<std::vector<uint8_t>> count(kProducers, std::vector<uint8_t>(kPerProducer, 0));
  for (const auto& list : seen) {
    std::vector<int64_t> last(kProducers, -1);
    for (const Item& item : list) {
      ASSERT_LT(item.producer, kProducers);
      ASSERT_LT(item.sequence, kPerProducer);
      EXPECT_GT(static_cast<int64_t>(item.sequence), last[item.producer]) << "order broken";
      last[item.producer] = item.sequence;
      ++count[item.producer][item.sequence];
    }
  }
  for (uint32_t p = 0; p < kProducers; ++p) {
    for (uint32_t s = 0; s < kPerProducer; ++s) {
      ASSERT_EQ(count[p][s], 1) << "producer " << p << " value " << s;
    }
  }
  Item none;
  EXPECT_FALSE(queue.tryPop(none));
}

class BoundedMpmcQueueRaceTest : public ::testing::TestWithParam<int> {};

TEST_P(BoundedMpmcQueueRaceTest, EveryValueArrivesOnceInPerProducerOrder) {
  CheckEveryValueArrivesOnceInPerProducerOrder<BoundedMpmcQueue<Item>>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Consumers, BoundedMpmcQueueRaceTest, ::testing::Values(1, 3));

TEST(SingleConsumerQueueRaceTest, EveryValueArrivesOnceInPerProducerOrder) {
  CheckEveryValueArrivesOnceInPerProducerOrder<BoundedMpmcQueue<Item, QueueConsumers::kOne>>(1);
}

template <class Queue>
class BoundedMpmcQueueDropRaceTest : public ::testing::Test {};
using RaceQueueKinds = ::testing::Types<BoundedMpmcQueue<Item>, BoundedMpmcQueue<Item, QueueConsumers::kOne>>;
TYPED_TEST_SUITE(BoundedMpmcQueueDropRaceTest, RaceQueueKinds);

TYPED_TEST(BoundedMpmcQueueDropRaceTest, RefusedPushesAreCountedExactlyUnderContention) {
  constexpr int kProducers = 4;
  constexpr int kAttempts = 5000;
  TypeParam queue(16);
  std::atomic<uint64_t> accepted{0};
  std::atomic<bool> producing{true};
  std::atomic<uint64_t> popped{0};
  std::thread consumer([&] {
    Item item;
    for (;;) {
      if (queue.tryPop(item)) {
        popped.fetch_add(1);
      } else if (!producing.load()) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kAttempts; ++i) {
        Item item{static_cast<uint32_t>(p), static_cast<uint32_t>(i)};
        if (queue.tryPush(item)) {
          accepted.fetch_add(1);
        } else {
          EXPECT_EQ(item.sequence, static_cast<uint32_t>(i)) << "refused value must stay intact";
        }
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  producing.store(false);
  consumer.join();
  Item rest;
  while (queue.tryPop(rest)) {
    popped.fetch_add(1);
  }
  EXPECT_EQ(accepted.load() + queue.dropped(), uint64_t{kProducers} * kAttempts);
  EXPECT_EQ(popped.load(), accepted.load());
}

class UiBusesRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearRuntimeContext();
    CreateUiBuses();
  }
  void TearDown() override { DestroyUiBuses(); }

  static CoreCommand NamedCommand(int32_t trackId, const char* name) {
    cmd::TrackSetName payload;
    payload.trackId = trackId;
    payload.name = HeapBox<std::string>::make(name);
    return CoreCommand(payload);
  }
};

// Producers and a consumer keep using both buses while the UI thread tears them down: nobody
// touches a freed ring, every post either lands or stays with its poster, and nothing leaks.
// Producers stay well behind the consumer, so the command ring always has room and no post
// may be counted as dropped while the bus exists.
TEST_F(UiBusesRaceTest, DestroyWhileOtherThreadsUseTheBusesIsSafe) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> popped{0};
  std::atomic<uint64_t> refusedAfterDestroy{0};
  std::atomic<bool> destroyed{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&, p] {
      while (!stop.load()) {
        while (accepted.load() >= popped.load() + kUiBusCapacity / 2 && !destroyed.load()) {
          std::this_thread::yield();
        }
        const bool wasDestroyed = destroyed.load();
        CoreCommand command = NamedCommand(p, "racing");
        if (TryPostCoreCommand(command)) {
          EXPECT_FALSE(wasDestroyed);
          accepted.fetch_add(1);
        } else {
          EXPECT_NE(command.getIf<cmd::TrackSetName>(), nullptr);
          ReleaseCoreCommand(command);
          if (wasDestroyed) {
            refusedAfterDestroy.fetch_add(1);
          }
        }
        InfoMessage info{p, 0, "racing"};
        UiEvent event = UiEvent::From(info);
        PublishUiEvent(event);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      if (CoreCommandBusRef bus = AcquireCoreCommandBus()) {
        CoreCommand command;
        while (bus->tryPop(command)) {
          ReleaseCoreCommand(command);
          popped.fetch_add(1);
        }
      }
      if (UiEventBusRef bus = AcquireUiEventBus()) {
        UiEvent event;
        while (bus->tryPop(event)) {
          ReleaseUiEvent(event);
        }
      }
    }
  });
  while (accepted.load() < 200) {
    std::this_thread::yield();
  }
  // Read while the bus still exists: once it is destroyed the count reads 0 whatever happened.
  const uint64_t droppedBeforeDestroy = CoreCommandQueueDroppedCount();
  DestroyUiBuses();
  destroyed.store(true);
  while (refusedAfterDestroy.load() < 30) {
    std::this_thread::yield();
  }
  stop.store(true);
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(droppedBeforeDestroy, 0u);
}

// Typed pushes hand heap-held records across threads: the consumer must see every record whole,
// once, in each producer's order.
TEST_F(UiBusesRaceTest, TypedPushesDeliverWholeRecordsAcrossThreads) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 3000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (int i = 0; i < kPerProducer; ++i) {
        TrackState state;
        state.trackId = p;
        state.currentScene = i;
        state.name = "track " + std::to_string(p) + " step " + std::to_string(i);
        state.inChannels.assign(static_cast<size_t>(i % 7), p);
        for (;;) {
          UiEventBusRef bus = AcquireUiEventBus();
          if (bus->tryPush(state)) {
            break;
          }
          EXPECT_FALSE(state.name.empty()) << "a refused record stays whole";
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kPerProducer) {
    UiEventBusRef bus = AcquireUiEventBus();
    UiEvent event;
    if (!bus->tryPop(event)) {
      std::this_thread::yield();
      continue;
    }
    const TrackState* state = event.getIf<TrackState>();
    ASSERT_NE(state, nullptr);
    ASSERT_GE(state->trackId, 0);
    ASSERT_LT(state->trackId, kProducers);
    EXPECT_EQ(state->currentScene, next[state->trackId]) << "producer " << state->trackId;
    next[state->trackId] = state->currentScene + 1;
    EXPECT_EQ(state->name, "track " + std::to_string(state->trackId) + " step " + std::to_string(state->currentScene));
    EXPECT_EQ(state->inChannels.size(), static_cast<size_t>(state->currentScene % 7));
    ReleaseUiEvent(event);
    ++received;
  }
  for (auto& t : producers) {
    t.join();
  }
}

// The core thread as the runtime knows it, running its loop (the test's consumer thread plays
// the loop's part of popping commands).
class RunningCore final : public CoreThreadControl {
 public:
  bool isRunning() const override { return true; }
  void stop() override {}
  bool resumePreservingDeferredState() override { return true; }
  void setPendingProjectRestorePrepared() override {}
  Song* song() const override { return nullptr; }
  bool historyHoldsMaterial() const override { return false; }
};

// A session reset drains the buses while the core still consumes commands (it could not be
// stopped): the command bus keeps its single consumer, so no command is popped twice or lost
// to the race, and every command posted reaches the core.
TEST_F(UiBusesRaceTest, ResetDrainLeavesTheCommandsToARunningCore) {
  RunningCore core;
  RuntimeContext context;
  context.coreThread = &core;
  PublishRuntimeContext(context);
  constexpr uint64_t kCommands = 20000;
  std::atomic<bool> posted{false};
  std::atomic<bool> drainsDone{false};
  std::atomic<uint64_t> consumed{0};
  std::thread consumer([&] {
    CoreCommand command;
    for (;;) {
      const bool last = drainsDone.load();
      CoreCommandBusRef bus = AcquireCoreCommandBus();
      if (bus && bus->tryPop(command)) {
        ReleaseCoreCommand(command);
        consumed.fetch_add(1);
      } else if (last) {
        break;
      }
    }
  });
  std::thread producer([&] {
    for (uint64_t i = 0; i < kCommands; ++i) {
      CoreCommand command = NamedCommand(static_cast<int32_t>(i % 8), "t");
      while (!TryPostCoreCommand(command)) std::this_thread::yield();
    }
    posted.store(true);
  });
  uint64_t drained = 0;
  while (!posted.load()) drained += DrainCoreCommandQueue(false).commands;
  producer.join();
  drainsDone.store(true);
  consumer.join();
  ClearRuntimeContext();
  EXPECT_EQ(drained, 0u);
  EXPECT_EQ(consumed.load(), kCommands);
}

}  // namespace
}  // namespace tw
