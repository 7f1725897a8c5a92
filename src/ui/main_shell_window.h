#pragma once
// The native main window: for now a plain GTK window titled with the version label; the web
// view host takes its place.
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace tw {

// The main window, or null before it is created and after it is destroyed. Any thread (the
// pointer is atomic; the window itself is used on the UI thread only).
GtkWidget* GetMainShellWindowHandle();
// Creates the main window with that title, or retitles the existing one, and shows it. Without
// a display no window is made and false is returned. UI thread.
bool EnsureMainShellWindow(const std::string& title);
// Brings the main window to the front (restoring it when minimised). UI thread.
void PresentMainShellWindow();
// Tells the page that the application closes. UI thread.
void SendAppLifecycleToWebView();
// Destroys the main window when it exists. UI thread.
void DestroyMainShellWindowForShutdown();

}  // namespace tw
