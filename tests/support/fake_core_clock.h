#pragma once
// A core clock that tests advance themselves: sleeping advances it by the requested time and a
// yield by one microsecond, so a paced wait or an idle sleep never takes real time. A sleep that
// a wake word would end early (a posted command, the callback taking a block) advances it by at
// most 2 ms: the tests post their commands and move the time between passes themselves, and a
// loop on this clock sees each idle pass take as long as a prompt wake would.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/loop/core_clock.h"

namespace tw::test {

class FakeCoreClock final : public CoreClock {
 public:
  int64_t nowNs() override { return now_.load(std::memory_order_acquire); }
  void sleepForNs(int64_t ns) override {
    sleeps_.fetch_add(1, std::memory_order_relaxed);
    if (ns > 0) now_.fetch_add(ns, std::memory_order_acq_rel);
  }
  void yieldNow() override { now_.fetch_add(1000, std::memory_order_acq_rel); }
  void sleepUntilNs(int64_t deadlineNs, WakeWord* wake, uint32_t seen) override {
    if (wake == nullptr) {
      CoreClock::sleepUntilNs(deadlineNs, wake, seen);
      return;
    }
    const int64_t left = deadlineNs - nowNs();
    if (left > 0) sleepForNs(std::min<int64_t>(left, kWokenAfterNs));
  }

  void advanceNs(int64_t ns) { now_.fetch_add(ns, std::memory_order_acq_rel); }
  void advanceMs(int64_t ms) { advanceNs(ms * 1'000'000); }
  // How many sleeps were asked for since construction.
  int64_t sleeps() const { return sleeps_.load(std::memory_order_relaxed); }

 private:
  static constexpr int64_t kWokenAfterNs = 2'000'000;
  std::atomic<int64_t> now_{1'000'000'000};
  std::atomic<int64_t> sleeps_{0};
};

}  // namespace tw::test
