#pragma once
// TW_LOG under a given function name: a step split out of a longer function keeps logging under
// the name that function's lines have always carried.
#include <cstdint>

#include "runtime/log.h"

#define TW_LOG_AS(function, gateLevel, tagLevel)                                              \
  for (bool twLogOpen_ = ::tw::IsLogLevelEnabled(gateLevel); twLogOpen_; twLogOpen_ = false) \
  ::tw::LogLine((tagLevel), (function), static_cast<uint32_t>(__LINE__)).stream()
