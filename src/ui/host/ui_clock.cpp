/*
 * Reads the installed test clock if there is one, else the monotonic time; both functions share
 * one static function object.
 */
#include "ui/host/ui_clock.h"

#include <utility>

#include "runtime/paths.h"

namespace tw {
namespace {

std::function<int64_t()>& TestClock() {
  static std::function<int64_t()> clock;
  return clock;
}

}  // namespace

int64_t UiClockNowMs() {
  if (const auto& clock = TestClock()) return clock();
  return MonotonicMs();
}

void SetUiClockForTesting(std::function<int64_t()> clock) { TestClock() = std::move(clock); }

}  // namespace tw
