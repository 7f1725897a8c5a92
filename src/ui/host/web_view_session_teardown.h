#pragma once
// Ends the main window's web-view session completely, so that nothing still queued for the old
// page can reach it and the next session starts clean. UI thread.

namespace tw {

// In order: stops window capture and streaming, advances the session generation (every
// deferred job, refresh or pump run of the old session then does nothing), empties the four
// cached UI states, detaches every handler of the web view and closes it, and forgets it.
// Tolerates every missing piece; calling it twice is harmless.
void ShutdownMainShellWebViewRuntime();

}  // namespace tw
