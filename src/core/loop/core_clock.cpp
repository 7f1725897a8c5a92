#include "core/loop/core_clock.h"

#include <chrono>
#include <thread>

namespace tw {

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
};

}  // namespace

CoreClock& SystemCoreClock() {
  static SteadyCoreClock clock;
  return clock;
}

}  // namespace tw
