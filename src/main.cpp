// Process entry: the private file-creation mask before anything is created or any thread or
// child starts, then crash reporting, then the display (a start without one is told on stderr at
// once, since nothing can be logged yet), then the run step. The program takes no options.
#include "app/crash_report.h"
#include "app/missing_display_notice.h"
#include "app/my_app.h"
#include "platform/display.h"
#include "platform/file_creation_mask.h"

int main() {
  tw::platform::UsePrivateFileCreationMask();
  tw::PrepareCrashReporting();
  tw::platform::InitDisplay();
  tw::ReportMissingDisplayOnStderr();
  return tw::RunGuardedApplication();
}
