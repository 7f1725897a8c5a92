#pragma once
// What a user who started the program without a display is told: that none was found, and how
// to start it with one. The program itself runs on without a window.
#include <string>

namespace tw {

// When InitDisplay found no display, writes one line to stderr at once: "Tarnwick: no display
// found (DISPLAY=<value> WAYLAND_DISPLAY=<value>): running without a window; start it in a
// desktop session or under a virtual display: xvfb-run -a <executable>", a value being "unset"
// or "empty" when it is. Nothing otherwise. Runs before start-up, when nothing can be logged
// yet. UI thread.
void ReportMissingDisplayOnStderr();

// When InitDisplay found no display, logs the same facts and advice as "[DIAG] NoDisplay
// DISPLAY=<value> WAYLAND_DISPLAY=<value>: running without a window; ..."; nothing otherwise.
// Called once the preferences snapshot is published, which starts the log writer. UI thread.
void LogMissingDisplay();

}  // namespace tw
