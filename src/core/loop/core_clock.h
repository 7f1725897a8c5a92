#pragma once
// The core loop's clock, sleep and yield, behind one seam so that tests drive single passes
// with a clock they advance themselves.
#include <cstdint>

#include "engine/engine_session.h"

namespace tw {

class WakeWord;

inline constexpr int64_t kNsPerMs = 1'000'000;

class CoreClock : public EngineBlockClock {
 public:
  virtual ~CoreClock() = default;
  // The engine block takes its time from this clock too (MIDI time stamps, gestures, timers).
  int64_t engineNowNs() final { return nowNs(); }
  // Steady time in nanoseconds. Any thread.
  virtual int64_t nowNs() = 0;
  virtual void sleepForNs(int64_t ns) = 0;
  virtual void yieldNow() = 0;
  // Sleeps until the steady time `deadlineNs`, or until `wake` (when given) has moved on from
  // `seen`, whichever comes first; may return early, so callers test their condition again.
  // The default sleeps for the time left with sleepForNs, which is what a test clock wants.
  virtual void sleepUntilNs(int64_t deadlineNs, WakeWord* wake, uint32_t seen);
};

// The steady clock, std::this_thread::sleep_for and std::this_thread::yield; the deadline sleep
// is an absolute one on the monotonic clock (a futex wait when a wake word is given), so it
// does not drift by the time spent getting to it. Process-wide.
CoreClock& SystemCoreClock();

}  // namespace tw
