#pragma once
// Closing every plug-in editor window when the application shuts down.

namespace tw {

// Closes every plug-in editor window (logs "[SHUTDOWN][PLUGIN-GUI] closing hosts=" with the
// count) and flushes pending UI messages, on the UI thread; called from another thread it only
// logs that it skipped. No editor window can be opened yet, so the count is 0.
void CloseAllPluginEditorWindowsForShutdown();

}  // namespace tw
