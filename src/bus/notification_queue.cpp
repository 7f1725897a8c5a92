/*
 * Keeps one process-wide ring behind static functions, so callers share the same cells and drop
 * count without holding a queue object.
 */
#include "bus/notification_queue.h"

#include "queue/bounded_mpmc_queue.h"

namespace tw {
namespace {

BoundedMpmcQueue<Notification>& Ring() noexcept {
  // Built on the first call, so a push from another file's static initialiser still finds a
  // constructed ring.
  static BoundedMpmcQueue<Notification> ring(NotificationQueue::kCapacity);
  return ring;
}

// Built during static initialisation, before any start-up code can push.
[[maybe_unused]] BoundedMpmcQueue<Notification>& g_builtAtStart = Ring();

}  // namespace

bool NotificationQueue::tryPush(uint64_t word0, uint64_t word1) noexcept {
  Notification notification;
  notification.words[0] = word0;
  notification.words[1] = word1;
  notification.kind = 3;
  return tryPush(notification);
}

bool NotificationQueue::tryPush(const Notification& notification) noexcept {
  Notification copy = notification;
  return Ring().tryPush(copy);
}

uint64_t NotificationQueue::dropped() noexcept { return Ring().dropped(); }

}  // namespace tw
