/*
 * Formats a step name and code; an overlong name cuts off the code.
 */
#include "video/video_step_error.h"

#include <cstdio>

namespace tw {

std::string FormatVideoStepError(const std::string& step, uint32_t code) {
  char text[200];
  std::snprintf(text, sizeof text, "%s (HRESULT 0x%08X)", step.c_str(), code);
  return text;
}

}  // namespace tw
