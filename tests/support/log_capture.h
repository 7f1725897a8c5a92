#pragma once
// Turns logging on at level 3 into the per-user folder of the current LOCALAPPDATA for the
// scope of a test, and reads back what was written.
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/log.h"

namespace tw::test {

class LogCapture {
 public:
  LogCapture() {
    StopLogWriter();
    StartLogWriter();
    ExchangeDiagnosticLoggingEnabled(true);
    SetDiagnosticLogLevel(3);
  }
  ~LogCapture() {
    StopLogWriter();
    ExchangeDiagnosticLoggingEnabled(false);
    SetDiagnosticLogLevel(1);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Stops the writer (draining every line) and returns the whole log file.
  std::string Finish() {
    StopLogWriter();
    std::ifstream in(GetLogFilePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace tw::test
