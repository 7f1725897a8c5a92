/*
 * Polls a query on a worker thread and publishes each answer through a relaxed atomic, while the
 * mutex and condition variable carry only the request to stop.
 */
#include "platform/foreground_watch.h"

#include <system_error>

#include "platform/foreground_process.h"

namespace tw::platform {

ForegroundWatch::ForegroundWatch(Query query, std::chrono::milliseconds period)
    : query_(query != nullptr ? query : &IsForegroundProcess), period_(period) {}

ForegroundWatch::~ForegroundWatch() { stop(); }

bool ForegroundWatch::start() {
  if (thread_.joinable()) return true;
  foreground_.store(query_(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared on each start, or a watch restarted after stop() would leave run_() at its first
    // wait.
    stopping_ = false;
  }
  try {
    thread_ = std::thread([this] { run_(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ForegroundWatch::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ForegroundWatch::run_() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    // Unlocked during the query, so stop() can set the flag at once; the next wait_for tests the
    // flag before it sleeps.
    lock.unlock();
    foreground_.store(query_(), std::memory_order_relaxed);
    lock.lock();
  }
}

}  // namespace tw::platform
