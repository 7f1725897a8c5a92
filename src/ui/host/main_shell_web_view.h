#pragma once
// The main window's web view session: created once at the end of start-up, configured,
// zoomed, wired to the dispatcher, the content server and the navigation guard, navigated to
// the app entry page, and revealed (closing the splash) when that page has loaded. Every
// handler and delayed task of a session carries its generation and does nothing once it has
// moved on. UI thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ui/host/web_message.h"
#include "ui/host/web_view_session_teardown.h"

namespace tw {

// Creates the main window and, when it made it now, starts a web view session in it; then
// shows the window. Called once by start-up with the version label as title.
void EnsureMainShellWindow(const std::string& title);
// The web view's data and cache folders ("WebView2/data" and "WebView2/cache" in the per-user
// folder), made 0700 together with "WebView2": the page's storage and cached files are this
// user's alone. A folder that cannot be made so is logged; the paths are returned anyway.
struct MainShellWebViewFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};
MainShellWebViewFolders PrepareMainShellWebViewFolders();
// Adopts `view` as the session `generation`'s main web view: hidden, zoomed from the
// preferences, handlers installed, navigated to the entry page. False (and the view closed)
// when the generation is no longer current.
bool InitializeMainShellWebViewRuntime(const WebViewPtr& view, uint64_t generation);

// The zoom factor for a percentage: /100, kept within 0.5..2.0.
double ZoomFactorForPercent(int percent);
// The folder the page is served from: the first candidate holding "index.html" (canonical);
// else "web" beside the executable.
std::filesystem::path ResolveWebContentFolder();
// The candidates for a set of bases: for each, base/web, base/web/dist and
// base/SessionView-mock/dist, skipping repeats; a development root R adds R/SessionView-mock/dist
// and R/web first.
std::vector<std::filesystem::path> WebContentCandidates(const std::filesystem::path& developmentRoot,
                                                        const std::vector<std::filesystem::path>& bases);
// The top of a source tree at or up to four folders above start, or empty.
std::filesystem::path FindSolutionRootFolder(const std::filesystem::path& start);
// The content folder the current session serves (empty without one).
std::filesystem::path GetMainShellWebContentFolder();

}  // namespace tw
