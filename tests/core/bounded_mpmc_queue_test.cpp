/*
 * Exercises a fixed-size ring queue that many threads push to and pop from, first on one thread
 * and then under contention. The single-threaded cases cover capacity rounding, refusal when full,
 * the drop counter and reuse of cells. The threaded cases tag each value with its producer and
 * sequence number, so loss, repetition or reordering can be found by counting once the threads
 * have been joined. Throughout, a failed push or pop must leave the caller's object as it was,
 * which is what lets producers retry with the same item.
 */
#include "core/bounded_mpmc_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tw {
namespace {

struct Item {
  uint32_t producer = 0;
  uint32_t sequence = 0;
};

TEST(BoundedMpmcQueueTest, CapacityRoundsUpToPowerOfTwoNotBelowFour) {
  // The pairs sit on both sides of the boundaries: 8192 is already a power of two and stays, 8193
  // goes up to 16384, and requests below 4 are lifted to 4.
  const struct {
    uint64_t requested;
    uint64_t capacity;
  } cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 8}, {1000, 1024}, {1024, 1024}, {8192, 8192}, {8193, 16384}};
  for (const auto& c : cases) {
    EXPECT_EQ(BoundedMpmcQueue<int>::RoundUpCapacity(c.requested), c.capacity) << c.requested;
  }
  BoundedMpmcQueue<int> queue(5);
  EXPECT_EQ(queue.capacity(), 8u);
}

TEST(BoundedMpmcQueueTest, FullRingRefusesCountsDropAndLeavesValue) {
  BoundedMpmcQueue<int> queue(8192);
  for (int i = 0; i < 8192; ++i) {
    // Values start at 1, so the 0 expected after the push can only come from the move and never
    // from the value itself.
    int v = i + 1;
    ASSERT_TRUE(queue.tryPush(v));
    EXPECT_EQ(v, 0) << "a pushed value is left moved-from";
  }
  int refused = 424242;
  EXPECT_FALSE(queue.tryPush(refused));
  EXPECT_EQ(refused, 424242);
  EXPECT_EQ(queue.dropped(), 1u);
  int out = 0;
  // The oldest value comes out first, so the refused push has not overwritten the head of the
  // ring.
  ASSERT_TRUE(queue.tryPop(out));
  EXPECT_EQ(out, 1);
}

TEST(BoundedMpmcQueueTest, EmptyPopLeavesCallerObjectUnchanged) {
  BoundedMpmcQueue<int> queue(4);
  int out = 77;
  EXPECT_FALSE(queue.tryPop(out));
  EXPECT_EQ(out, 77);
  int v = 5;
  ASSERT_TRUE(queue.tryPush(v));
  ASSERT_TRUE(queue.tryPop(out));
  EXPECT_FALSE(queue.tryPop(out));
  EXPECT_EQ(out, 5);
}

TEST(BoundedMpmcQueueTest, CellIsReusedOnTheNextLap) {
  BoundedMpmcQueue<int> queue(4);
  for (int lap = 0; lap < 5; ++lap) {
    for (int i = 0; i < 4; ++i) {
      // Each lap has its own values, for example 32 for lap 3, position 2, so a cell still holding
      // an earlier lap's value would be noticed.
      int v = lap * 10 + i;
      ASSERT_TRUE(queue.tryPush(v));
    }
    int extra = -1;
    EXPECT_FALSE(queue.tryPush(extra));
    for (int i = 0; i < 4; ++i) {
      int out = -1;
      ASSERT_TRUE(queue.tryPop(out));
      EXPECT_EQ(out, lap * 10 + i);
    }
  }
  EXPECT_EQ(queue.dropped(), 5u);
}

TEST(BoundedMpmcQueueTest, TryPushWithSkipsFillWhenFull) {
  BoundedMpmcQueue<int> queue(4);
  int calls = 0;
  for (int i = 0; i < 5; ++i) {
    queue.tryPushWith([&calls](int& cell) noexcept {
      ++calls;
      cell = 9;
    });
  }
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(queue.dropped(), 1u);
}

// Several producers and consumers on a small ring, so it wraps and fills many times: every value
// arrives exactly once, and each consumer sees each producer's values in the order pushed.
class BoundedMpmcQueueRaceTest : public ::testing::TestWithParam<int> {};

TEST_P(BoundedMpmcQueueRaceTest, EveryValueArrivesOnceInPerProducerOrder) {
  constexpr uint32_t kProducers = 4;
  constexpr uint32_t kPerProducer = 20000;
  const int consumers = GetParam();
  BoundedMpmcQueue<Item> queue(64);
  std::atomic<uint64_t> popped{0};
  // Sized before the threads start, and each consumer appends only to its own list, so no lock is
  // needed; the lists are read after the joins.
  std::vector<std::vector<Item>> seen(consumers);

  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      Item item;
      // The exit depends on the shared total of 80000, because an empty ring may only mean that
      // the producers are behind.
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
    // Starting at -1 lets sequence 0 pass the strict comparison. Gaps are fine here, since another
    // consumer may have taken the values between.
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

INSTANTIATE_TEST_SUITE_P(Consumers, BoundedMpmcQueueRaceTest, ::testing::Values(1, 3));

TEST(BoundedMpmcQueueDropRaceTest, RefusedPushesAreCountedExactlyUnderContention) {
  constexpr int kProducers = 4;
  constexpr int kAttempts = 5000;
  BoundedMpmcQueue<Item> queue(16);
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
  // The consumer can find the ring empty, then see the flag cleared although values were pushed in
  // between, so whatever is left is drained here before the totals are compared.
  while (queue.tryPop(rest)) {
    popped.fetch_add(1);
  }
  // Each of the 20000 attempts ends either accepted or dropped, so the two counters must add up
  // exactly.
  EXPECT_EQ(accepted.load() + queue.dropped(), uint64_t{kProducers} * kAttempts);
  EXPECT_EQ(popped.load(), accepted.load());
}

}  // namespace
}  // namespace tw
