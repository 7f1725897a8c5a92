#pragma once
// Constants the dsp library's own files share. Not for use outside this library.
#include <numbers>

namespace tw {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace tw
