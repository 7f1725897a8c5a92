#pragma once
// The core loop's clock for a benchmark that runs the loop's passes itself: the steady clock's
// time, and waits that return at once, so the benchmark never sleeps in a pass.
#include <chrono>
#include <cstdint>

#include "core/loop/core_clock.h"

namespace tw::bench {

class StillClock final : public tw::CoreClock {
 public:
  int64_t nowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepForNs(int64_t) override {}
  void yieldNow() override {}
};

}  // namespace tw::bench
