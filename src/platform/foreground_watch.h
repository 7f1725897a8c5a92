#pragma once
// The foreground test, sampled on a thread of its own. Asking the display server waits for its
// reply, and a busy server (a window being captured, a page being painted) answers a query
// late by a hundred milliseconds or more: a real-time thread reads the last answer instead.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tw::platform {

class ForegroundWatch {
 public:
  using Query = bool (*)();

  // Samples `query` (IsForegroundProcess when null) every `period` once started.
  explicit ForegroundWatch(Query query = nullptr, std::chrono::milliseconds period = std::chrono::milliseconds(100));
  // Stops the sampling thread.
  ~ForegroundWatch();
  ForegroundWatch(const ForegroundWatch&) = delete;
  ForegroundWatch& operator=(const ForegroundWatch&) = delete;

  // Takes the first sample on the calling thread, then starts the sampling thread; nothing when
  // it already runs. False when no thread could be started (the first sample then stays). Not
  // on a real-time thread: it waits for the display server.
  bool start();
  // Ends the sampling thread and waits for it (at most one query long). The last sample stays.
  // Any thread but the sampling one.
  void stop();

  // The last sample; false before the first. Any thread: one atomic load, never waits.
  bool foreground() const noexcept { return foreground_.load(std::memory_order_relaxed); }

 private:
  void run_();

  const Query query_;
  const std::chrono::milliseconds period_;
  std::atomic<bool> foreground_{false};
  std::mutex mutex_;  // guards stopping_ for the sampler's timed wait
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tw::platform
