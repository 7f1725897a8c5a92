#pragma once
// A log line that carries the name of the operation it belongs to rather than of the helper
// that writes it, so that a long operation split into steps logs as one. Any thread.
#include "runtime/log.h"

#define TW_LOG_FN(function, gateLevel, tagLevel)                                        \
  for (bool twLogOpen_ = ::tw::IsLogLevelEnabled(gateLevel); twLogOpen_; twLogOpen_ = false) \
  ::tw::LogLine((tagLevel), (function), static_cast<uint32_t>(__LINE__)).stream()
