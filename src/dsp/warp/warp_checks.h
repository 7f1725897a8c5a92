#pragma once
// Small checks the warp files share. Not for use outside the warp files.
#include <cmath>
#include <string>

namespace tw::warp {

inline bool IsPositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

// Stores `message` as the error and returns false, so that a check can fail in one line.
inline bool Fail(std::string& error, const char* message) {
  error = message;
  return false;
}

}  // namespace tw::warp
