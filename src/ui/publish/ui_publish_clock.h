#pragma once
// The clock and the delayed-call scheduler that state publishing runs on: MonotonicMs and
// ScheduleUiCall in the program, a test's stand-ins when one is installed, so that the pump's
// cadences can be driven one run at a time.
#include <cstdint>
#include <functional>

namespace tw {

class UiPublishHost {
 public:
  virtual ~UiPublishHost() = default;
  virtual int64_t nowMs() = 0;
  virtual void schedule(int delayMs, std::function<void()> fn) = 0;
};

// Monotonic milliseconds (MonotonicMs unless a host is installed). UI thread.
int64_t UiPublishNowMs();
// Runs fn once on the UI thread after delayMs (ScheduleUiCall unless a host is installed).
void UiPublishSchedule(int delayMs, std::function<void()> fn);
// Installs a host (null restores the program's clock and scheduler). Tests, UI thread.
void SetUiPublishHostForTesting(UiPublishHost* host);

}  // namespace tw
