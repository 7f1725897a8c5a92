/*
 * Checks the ring queue one operation at a time on a single thread: rounding of the capacity,
 * refusal when full or empty, order across laps, and the count of dropped pushes. The typed tests
 * run the same steps on both consumer kinds, so a difference between the two shows as a failure of
 * one instantiation.
 */
#include "queue/bounded_mpmc_queue.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tw {
namespace {

TEST(BoundedMpmcQueueTest, CapacityRoundsUpToPowerOfTwoNotBelowFour) {
  // A power of two stays as it is and anything else goes up to the next: 1000 gives 1024, 8193
  // gives 16384. Requests of 0 and 1 end at the minimum of 4.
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

// The ring behaves the same whether any number of threads or one thread at a time pops.
template <class Q>
class BoundedMpmcQueueKindsTest : public ::testing::Test {};
using QueueKinds = ::testing::Types<BoundedMpmcQueue<int>, BoundedMpmcQueue<int, QueueConsumers::kOne>>;
TYPED_TEST_SUITE(BoundedMpmcQueueKindsTest, QueueKinds);

TYPED_TEST(BoundedMpmcQueueKindsTest, FullRingRefusesCountsDropAndLeavesValue) {
  TypeParam queue(8192);
  for (int i = 0; i < 8192; ++i) {
    // Values start at 1, so the 0 found after the push can only come from the push itself.
    int v = i + 1;
    ASSERT_TRUE(queue.tryPush(v));
    EXPECT_EQ(v, 0) << "a pushed value is left moved-from";
  }
  int refused = 424242;
  EXPECT_FALSE(queue.tryPush(refused));
  EXPECT_EQ(refused, 424242);
  EXPECT_EQ(queue.dropped(), 1u);
  int out = 0;
  ASSERT_TRUE(queue.tryPop(out));
  EXPECT_EQ(out, 1);
}

TYPED_TEST(BoundedMpmcQueueKindsTest, EmptyPopLeavesCallerObjectUnchanged) {
  TypeParam queue(4);
  int out = 77;
  EXPECT_FALSE(queue.tryPop(out));
  EXPECT_EQ(out, 77);
  int v = 5;
  ASSERT_TRUE(queue.tryPush(v));
  ASSERT_TRUE(queue.tryPop(out));
  EXPECT_FALSE(queue.tryPop(out));
  EXPECT_EQ(out, 5);
}

TYPED_TEST(BoundedMpmcQueueKindsTest, CellIsReusedOnTheNextLap) {
  TypeParam queue(4);
  for (int lap = 0; lap < 5; ++lap) {
    for (int i = 0; i < 4; ++i) {
      // Each lap has its own values, 0 to 3, then 10 to 13, up to 40 to 43, so a cell left over
      // from an earlier lap would show. One refused push per lap makes the five drops.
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

TYPED_TEST(BoundedMpmcQueueKindsTest, TryPushWithSkipsFillWhenFull) {
  TypeParam queue(4);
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

}  // namespace
}  // namespace tw
