#include "bus/notification_queue.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Nothing consumes the notification ring, so it fills once per process; this is its only test.
TEST(NotificationQueueTest, RefusesThe1025thPushAndCountsIt) {
  const uint64_t droppedBefore = NotificationQueue::dropped();
  ASSERT_EQ(droppedBefore, 0u);
  for (uint64_t i = 0; i < NotificationQueue::kCapacity; ++i) {
    ASSERT_TRUE(NotificationQueue::tryPush(i, i + 1)) << i;
  }
  EXPECT_FALSE(NotificationQueue::tryPush(7, 8));
  Notification other;
  other.kind = 5;
  EXPECT_FALSE(NotificationQueue::tryPush(other));
  EXPECT_EQ(NotificationQueue::dropped(), 2u);
}

}  // namespace
}  // namespace tw
