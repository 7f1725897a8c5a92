#pragma once
// Whether this process has a display for GTK windows.

namespace tw::platform {

// Initialises GTK once when a display can be opened; later calls return the first result.
// Without a display everything else keeps working and no window is made. UI thread.
bool InitDisplay();
// The result of InitDisplay (false before it was called). Any thread.
bool HasDisplay();
// True once InitDisplay was called and found no display; false before the call and when a
// display was found. Any thread.
bool IsDisplayMissing();

}  // namespace tw::platform
