#pragma once
// The clocks the video code reads: the steady clock for pacing and the timeline, the local
// time for file names, and the worker's short sleeps. Tests install a clock of their own.
#include <cstdint>

namespace tw {

// Local time to the millisecond.
struct LocalTimeMs {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

class VideoClock {
 public:
  virtual ~VideoClock() = default;
  // Steady-clock nanoseconds. Any thread, the core thread's push included: never blocks.
  virtual int64_t steadyNs() const = 0;
  int64_t steadyMs() const { return steadyNs() / 1000000; }
  // The local time now. Any thread.
  virtual LocalTimeMs localNow() const = 0;
  // Sleeps the calling thread. Worker thread.
  virtual void sleepMs(int ms) = 0;
};

// The system's steady clock, local time and sleep.
VideoClock& SystemVideoClock();

}  // namespace tw
