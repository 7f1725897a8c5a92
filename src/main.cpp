// Process entry: crash reporting first, then the run step. The program takes no options.
#include <exception>

#include "app/crash_report.h"
#include "app/my_app.h"
#include "platform/display.h"

int main() {
  tw::PrepareCrashReporting();
  tw::platform::InitDisplay();
  try {
    return tw::RunApplication();
  } catch (...) {
    // The run step already logged the exception and cleaned up on its way out.
    return 1;
  }
}
