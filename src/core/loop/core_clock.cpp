/*
 * Supplies the process-wide steady clock and, for other clocks, a deadline sleep built from nowNs
 * and sleepForNs. The reading and the absolute sleep must share one time base, or a deadline
 * computed from nowNs would end at the wrong moment.
 */
#include "core/loop/core_clock.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "queue/wake_word.h"

namespace tw {

void CoreClock::sleepUntilNs(int64_t deadlineNs, WakeWord* /*wake*/, uint32_t /*seen*/) {
  const int64_t left = deadlineNs - nowNs();
  if (left > 0) sleepForNs(left);
}

namespace {

class SteadyCoreClock final : public CoreClock {
 public:
  int64_t nowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepForNs(int64_t ns) override {
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  }
  void yieldNow() override { std::this_thread::yield(); }
  void sleepUntilNs(int64_t deadlineNs, WakeWord* wake, uint32_t seen) override {
    static_assert(std::chrono::steady_clock::is_steady);
    if (wake != nullptr) {
      wake->sleepUntil(seen, deadlineNs);
      return;
    }
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000);
    until.tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000);
    // The deadline is absolute, so a sleep broken by a signal restarts with the same timespec and
    // gains no extra time. The error comes back as the return value, not in errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
};

}  // namespace

CoreClock& SystemCoreClock() {
  static SteadyCoreClock clock;
  return clock;
}

}  // namespace tw
