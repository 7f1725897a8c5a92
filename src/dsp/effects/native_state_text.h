#pragma once
// Reading the state text the native effects save. Not for use outside the effects' own files.
#include <charconv>
#include <cstddef>
#include <system_error>

namespace tw {

// Enough for any state text; a longer file is read only up to here.
inline constexpr std::size_t kMaxStateFileBytes = 1 << 20;

inline bool IsStateSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the next formatted decimal number after any white space; false at the end of the
// text, a word, a malformed or out-of-range number.
inline bool ReadStateNumber(const char*& cursor, const char* end, double& value) {
  while (cursor < end && IsStateSpace(*cursor)) ++cursor;
  if (cursor >= end) return false;
  bool negative = false;
  const char* p = cursor;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  // Only digits or a decimal point may start the number itself: no "inf", "nan" or a second
  // sign, which from_chars would otherwise take.
  if (p >= end || !((*p >= '0' && *p <= '9') || *p == '.')) return false;
  double parsed = 0.0;
  auto result = std::from_chars(p, end, parsed, std::chars_format::general);
  if (result.ec != std::errc()) return false;
  cursor = result.ptr;
  value = negative ? -parsed : parsed;
  return true;
}

}  // namespace tw
