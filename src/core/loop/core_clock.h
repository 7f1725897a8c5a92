#pragma once
// The core loop's clock, sleep and yield, behind one seam so that tests drive single passes
// with a clock they advance themselves.
#include <cstdint>

namespace tw {

class CoreClock {
 public:
  virtual ~CoreClock() = default;
  // Steady time in nanoseconds. Any thread.
  virtual int64_t nowNs() = 0;
  virtual void sleepForNs(int64_t ns) = 0;
  virtual void yieldNow() = 0;
};

// The steady clock, std::this_thread::sleep_for and std::this_thread::yield. Process-wide.
CoreClock& SystemCoreClock();

}  // namespace tw
