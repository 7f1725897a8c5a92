#pragma once
// Ends the main window's web-view session completely, so that nothing still queued for the old
// page can reach it and the next session starts clean. UI thread.

namespace tw {

// In order: stops window capture and streaming, advances the session generation (every
// deferred job, refresh or pump run of the old session then does nothing), withdraws the
// pending page prompts and lets go of the requests parked for the core's answers (each closes
// as dropped), empties the four cached UI states, detaches every handler of the web
// view and closes it, forgets it and the content folder it served. Tolerates every missing
// piece; calling it twice is harmless. Defined with the rest of the session in
// main_shell_web_view.cpp.
void ShutdownMainShellWebViewRuntime();

}  // namespace tw
