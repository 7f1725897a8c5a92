// Process entry: crash reporting first, then the run step. The program takes no options.
#include "app/crash_report.h"
#include "app/my_app.h"
#include "platform/display.h"

int main() {
  tw::PrepareCrashReporting();
  tw::platform::InitDisplay();
  return tw::RunGuardedApplication();
}
