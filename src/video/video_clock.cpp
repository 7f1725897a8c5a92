/*
 * Backs the video clock interface with the operating system: a monotonic clock for intervals, the
 * wall clock for calendar time, and a plain thread sleep.
 */
#include "video/video_clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace tw {
namespace {

class SystemClock final : public VideoClock {
 public:
  int64_t steadyNs() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  LocalTimeMs localNow() const override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // tm counts years from 1900 and months from 0, hence the offsets; 987654321 ns truncates to
    // 987 ms.
    return LocalTimeMs{static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                       static_cast<unsigned>(local.tm_mday),        static_cast<unsigned>(local.tm_hour),
                       static_cast<unsigned>(local.tm_min),         static_cast<unsigned>(local.tm_sec),
                       static_cast<unsigned>(now.tv_nsec / 1000000)};
  }

  void sleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

VideoClock& SystemVideoClock() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static SystemClock clock;
  return clock;
}

}  // namespace tw
