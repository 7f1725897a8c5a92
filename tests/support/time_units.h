#pragma once
// Nanoseconds per millisecond, for the clocks the tests drive by hand.
#include <cstdint>

namespace tw::test {

inline constexpr int64_t kMs = 1'000'000;

}  // namespace tw::test
