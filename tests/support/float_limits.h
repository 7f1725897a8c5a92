#pragma once
// The non-finite values the tests send where a number is expected.
#include <limits>

namespace tw::test {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace tw::test
