#pragma once
// Closing every plug-in editor window when the application shuts down.

namespace tw {

// UI thread: detaches and hides every editor, forgets every registry entry and destroys every
// window (logs "[SHUTDOWN][PLUGIN-GUI] closing hosts=" with the count), then flushes pending UI
// work. Called from another thread it only logs that it skipped.
void CloseAllPluginEditorWindowsForShutdown();

}  // namespace tw
