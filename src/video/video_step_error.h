#pragma once
// A failing library or system call of the video code, reported as "<step> (HRESULT 0x%08X)":
// the step's name and the call's error code as eight upper-case hexadecimal digits (a negative
// libav error code shows as its 32-bit two's complement).
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tw {

// The report text, at most 199 characters.
std::string FormatVideoStepError(const std::string& step, uint32_t code);

class VideoStepError : public std::runtime_error {
 public:
  VideoStepError(const std::string& step, int64_t code)
      : std::runtime_error(FormatVideoStepError(step, static_cast<uint32_t>(code))) {}
};

}  // namespace tw
