#pragma once
// The UI host's clock in milliseconds: the monotonic clock, or the one a test installs.
// UI thread.
#include <cstdint>
#include <functional>

namespace tw {

int64_t UiClockNowMs();
// Installs a clock (an empty function restores the monotonic one). Tests.
void SetUiClockForTesting(std::function<int64_t()> clock);

}  // namespace tw
