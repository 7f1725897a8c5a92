#pragma once
// Whether the window that has the keyboard focus on the desktop belongs to this process.

namespace tw::platform {

// With a display: the X11 active window (_NET_ACTIVE_WINDOW) and its _NET_WM_PID compared with
// this process id. Without a display, or when the window manager does not say: false. Waits for
// the display server's replies, for as long as a busy server takes: never on a real-time thread
// (ForegroundWatch samples it for those). Any other thread.
bool IsForegroundProcess();

}  // namespace tw::platform
