#pragma once
// The operations a hosted plug-in uses on the window that its editor view is embedded in, on
// X11. `window` is the X11 id of that panel. Every call touching a window that may be foreign
// (the panel, and the plug-in's own child windows) runs inside a GDK error trap, so a window
// that vanished meanwhile makes the call fail instead of ending the process. Without an X11
// display every operation fails (false, scale 1). UI thread.
#include <cstdint>

namespace tw::platform {

// The window exists on the default GDK display.
bool EditorParentIsUsable(unsigned long window);
// GDK's scale factor for a window of this process (the editor host's panel); for a foreign
// window the display's DPI (Xft.dpi, else from the screen's size in millimetres) divided by 96;
// 1.0 when unusable or unknown.
double EditorParentDpiScale(unsigned long window);
// Clears the window and its children with exposures; false when unusable.
bool EditorParentRedraw(unsigned long window);
// Maps and raises the window and gives it the input focus; with `focusFirstChild` the focus
// goes on to its first child when it has one. False when unusable.
bool EditorParentShowAndFocus(unsigned long window, bool focusFirstChild);
// Maps the window and reports its size (0 x 0 when unusable). False when unusable.
bool EditorParentMakeViewParent(unsigned long window, int& width, int& height);
// Maps every child window and sizes it to width x height at (0, 0); moves the focus to the
// first child when the focus is outside the window; false when unusable or a size is not
// above 0. `fixStyles` raises the window itself first.
bool EditorParentFitChildren(unsigned long window, int width, int height, bool fixStyles);

}  // namespace tw::platform
