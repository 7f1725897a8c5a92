/*
 * Brings the main window's web view up and down and connects it to the host. EnsureMainShellWindow
 * makes the window and the view, InitializeMainShellWebViewRuntime finds the page's folder,
 * installs the handlers and navigates, and ShutdownMainShellWebViewRuntime takes it all down. The
 * handlers and timers carry the session generation they were made for; shutdown advances it, so
 * calls left over from an old session find they are out of date. When no folder holds an
 * index.html, requests are answered with a notice instead of a page.
 */
#include "ui/host/main_shell_web_view.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/private_folder.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "runtime/ui_dispatch.h"
#include "engine/audio_server.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/main_shell_window.h"
#include "ui/host/navigation_guard.h"
#include "ui/publish/session_refresh.h"
#include "ui/publish/ui_event_pump.h"
#include "ui/host/web_content_server.h"
#include "ui/host/web_message_dispatcher.h"
#include "ui/requests/audio_midi_device_requests.h"
#include "video/video_capture_service.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

fs::path g_contentFolder;  // UI thread only
bool g_missingPageLogged = false;  // UI thread only: the log says it once per run

// An error while looking counts as absent instead of throwing.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The first occurrence keeps its rank in the search order. Paths are compared as written, so two
// spellings of one folder both stay in the list.
void AddUnique(std::vector<fs::path>& list, const fs::path& p) {
  if (p.empty() || std::find(list.begin(), list.end(), p) != list.end()) return;
  list.push_back(p);
}

// Runs the pump about 60 times a second by queuing itself again after 16 ms. The second check
// stops the chain when the session ended during the pump, so it does not go on beside the chain of
// a new session.
void SchedulePump(uint64_t generation) {
  ScheduleUiCall(16, [generation]() {
    if (!IsMainShellSessionGenerationCurrent(generation)) return;
    PumpMainShellSpaEvents(GetMainShellWebView().get());
    if (IsMainShellSessionGenerationCurrent(generation)) SchedulePump(generation);
  });
}

void OnNavigationCompleted(platform::WebView* view, uint64_t generation, bool success, int status) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  std::fprintf(stderr, "[WV2] NavigationCompleted: %s (err=%d)\n", success ? "OK" : "FAIL", status);
  // A load that succeeds at another address is shown but not marked live, since only the app's own
  // entry page counts.
  const bool live = success && IsAppEntryUrl(view->Uri());
  SetMainShellPageLive(live);
  if (!success) return;
  // Runs in a later turn of the UI thread, so the session is checked and the view fetched anew:
  // either may be gone by then.
  ScheduleUiCall(0, [generation]() {
    if (!IsMainShellSessionGenerationCurrent(generation)) return;
    if (WebViewPtr current = GetMainShellWebView()) current->SetVisible(true);
    UiSetSplashAllowClose(true);
    UiCloseSplash();
  });
}

// Serves both a new main-frame load and a dead web process. In both cases the document that should
// have answered the pending prompts is gone, so they are withdrawn.
void OnDocumentGone(uint64_t generation) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  SetMainShellPageLive(false);
  WithdrawPendingPagePrompts();
}

}  // namespace

// 80 gives 0.8, while 30 is raised to 0.5 and 250 lowered to 2.0.
double ZoomFactorForPercent(int percent) { return std::clamp(percent / 100.0, 0.5, 2.0); }

// Looks in start and at most four folders above it, and returns an empty path when none declares
// the project. A missing CMakeLists.txt leaves the stream failed, so the line loop is skipped.
fs::path FindSolutionRootFolder(const fs::path& start) {
  fs::path folder = start;
  for (int i = 0; i < 5 && !folder.empty(); ++i) {
    // A source tree's top declares the project in its CMakeLists.txt.
    std::ifstream in(folder / "CMakeLists.txt");
    std::string line;
    while (in && std::getline(in, line)) {
      if (line.find("project(Tarnwick") != std::string::npos) return folder;
    }
    // The file system's root is its own parent, which ends the climb there.
    const fs::path parent = folder.parent_path();
    if (parent == folder) break;
    folder = parent;
  }
  return {};
}

// The order is the priority: a source tree's folders come before those beside the program, so a
// page under development wins. An empty root or base adds nothing, as it would otherwise yield
// relative paths.
std::vector<fs::path> WebContentCandidates(const fs::path& developmentRoot, const std::vector<fs::path>& bases) {
  std::vector<fs::path> list;
  if (!developmentRoot.empty()) {
    AddUnique(list, developmentRoot / "SessionView-mock" / "dist");
    AddUnique(list, developmentRoot / "web");
  }
  for (const fs::path& base : bases) {
    if (base.empty()) continue;
    AddUnique(list, base / "web");
    AddUnique(list, base / "web" / "dist");
    AddUnique(list, base / "SessionView-mock" / "dist");
  }
  return list;
}

namespace {

// The folders searched for the page, in order.
std::vector<fs::path> WebContentSearchList() {
  const fs::path exe = GetExecutableDirectory();
  const fs::path base = GetAppBasePath();
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  // The executable's and the base path's trees are tried only when the one before gave no root.
  fs::path root = FindSolutionRootFolder(current);
  if (root.empty()) root = FindSolutionRootFolder(exe);
  if (root.empty()) root = FindSolutionRootFolder(base);
  return WebContentCandidates(root, {exe, base, ec ? fs::path() : current});
}

}  // namespace

fs::path ResolveWebContentFolder() {
  const fs::path exe = GetExecutableDirectory();
  for (const fs::path& candidate : WebContentSearchList()) {
    if (Exists(candidate / "index.html")) {
      std::error_code canonicalError;
      fs::path canonical = fs::canonical(candidate, canonicalError);
      return canonicalError ? candidate : canonical;
    }
  }
  // With no page anywhere, this still names a folder, so a caller must test for index.html itself.
  return exe.empty() ? fs::path() : exe / "web";
}

fs::path GetMainShellWebContentFolder() { return g_contentFolder; }

bool InitializeMainShellWebViewRuntime(const WebViewPtr& view, uint64_t generation) {
  if (!view) return false;
  // The session may have ended before the view was ready; the view is then closed and never
  // registered.
  if (!IsMainShellSessionGenerationCurrent(generation)) {
    view->Close();
    return false;
  }
  SetMainShellWebView(view);
  // Stays hidden until a successful load shows it in OnNavigationCompleted.
  view->SetVisible(false);
  view->SetZoom(ZoomFactorForPercent(GetPreferencesSnapshot().uiZoomPercent));
  // The message and navigation handlers capture this plain pointer, so the view does not hold a
  // WebViewPtr to itself through its own handlers.
  platform::WebView* raw = view.get();
  g_contentFolder = ResolveWebContentFolder();
  std::fprintf(stderr, "[WV2] distDir: %s\n", g_contentFolder.string().c_str());
  const bool pageFound = Exists(g_contentFolder / "index.html");
  std::fprintf(stderr, "[WV2] index exists? %s\n", pageFound ? "YES" : "NO");
  // No page ships with the program: the view shows what is missing and where it was looked for.
  std::vector<fs::path> searched;
  if (!pageFound) {
    searched = WebContentSearchList();
    if (!g_missingPageLogged) {
      g_missingPageLogged = true;
      std::string folders;
      for (const fs::path& folder : searched) folders += (folders.empty() ? "" : ", ") + folder.string();
      const std::string line = "[WV2] No user interface page found: no \"index.html\" in " + folders +
                               ". Any page that speaks the host's page protocol serves: put its files in one of "
                               "these folders.";
      // Standard error as the other [WV2] lines, and the log file when logging is on.
      std::fprintf(stderr, "%s\n", line.c_str());
      TW_LOG(1, 1) << line << '\n';
    }
  }
  platform::WebViewHandlers h;
  h.messageReceived = [raw, generation](const std::string& source, const std::string& text) {
    if (!IsMainShellSessionGenerationCurrent(generation)) return;
    HandleMainShellWebMessageReceived(GetMainShellWebView(), raw, source, text);
  };
  // The folder is captured as a copy, so requests do not depend on g_contentFolder, which shutdown
  // clears.
  h.resourceRequested = [folder = g_contentFolder, searched = std::move(searched), pageFound,
                          generation](const std::string& uri) {
    // An ended session still answers, so the view never waits on a request.
    if (!IsMainShellSessionGenerationCurrent(generation)) return RespondWebResourceNotFound();
    if (pageFound) return ServeMainShellWebResource(folder, uri);
    // Built for each request: whether a sound device plays is told as it is now.
    const bool spanish = GetPreferencesSnapshot().uiLanguage == "ES";
    return ServeMainShellWebResource(
        folder, uri,
        BuildMissingPageNotice(searched, spanish, DescribeMissingAudioOutput(*AudioServer::instance(), spanish)));
  };
  h.navigationStarting = [generation](const std::string& uri) {
    return OnMainShellNavigationStarting(GetMainShellWebView(), uri, generation);
  };
  h.newWindowRequested = [generation](const std::string& uri) {
    OnMainShellNewWindowRequested(GetMainShellWebView(), uri, generation);
  };
  h.permissionRequested = [generation](platform::WebPermissionKind kind, const std::string& uri) {
    return OnMainShellPermissionRequested(kind, uri, generation);
  };
  h.navigationCompleted = [raw, generation](bool success, int status) {
    OnNavigationCompleted(raw, generation, success, status);
  };
  h.mainFrameLoadStarted = [generation]() { OnDocumentGone(generation); };
  h.processTerminated = [generation]() { OnDocumentGone(generation); };
  h.zoomChanged = [generation](double zoom) {
    if (!IsMainShellSessionGenerationCurrent(generation)) return;
    PostJsonToWebView(GetMainShellWebView().get(), {{"type", "zoomFactor"}, {"factor", zoom}});
  };
  // The handlers go in before the first navigation, which needs resourceRequested to get its
  // index.html.
  view->SetHandlers(std::move(h));
  view->Navigate(std::string(kAppOrigin) + "/index.html");
  return true;
}

// Also works without a view: EnsureMainShellWindow calls it before making one, to clear what an
// earlier session left.
void ShutdownMainShellWebViewRuntime() {
  VideoCaptureService::instance().shutdown();
  // Advanced ahead of the teardown below, so queued calls of the old session no longer match while
  // its state is taken apart.
  AdvanceMainShellSessionGeneration();
  CutSessionRefreshInFlight();
  WithdrawPendingPagePrompts();
  ReleaseAllParkedWebRequests();
  ClearCachedMasterState();
  ClearCachedPflState();
  ClearCachedTransportState();
  ClearCachedMetronomeState();
  if (WebViewPtr view = GetMainShellWebView()) {
    // Emptied before Close, so closing the view cannot call back into the session being ended.
    view->SetHandlers({});
    view->Close();
  }
  SetMainShellWebView(nullptr);
  g_contentFolder.clear();
}

MainShellWebViewFolders PrepareMainShellWebViewFolders() {
  const fs::path root = GetPerUserFolder() / "WebView2";
  MainShellWebViewFolders folders{root / "data", root / "cache"};
  // The root comes first because the other two folders lie inside it.
  for (const fs::path& folder : {root, folders.data, folders.cache}) {
    std::string error;
    if (!platform::EnsureUserOnlyFolder(folder.string(), error)) {
      TW_LOG(1, 1) << "[DIAG] WebViewFolderNotPrivate path=" << folder.string() << " reason=" << error << '\n';
    }
  }
  return folders;
}

void EnsureMainShellWindow(const std::string& title) {
  const bool created = EnsureMainShellFrameForStartup(title);
  // Set on every call, even when the window already exists; the session setup below runs only for
  // a newly created frame.
  SetMainShellWindowCallbacks([] {}, [] { ShutdownMainShellWebViewRuntime(); });
  if (!created) return;
  ShutdownMainShellWebViewRuntime();
  ClearCachedTransportState();
  ClearCachedMasterState();
  ClearCachedPflState();
  ClearCachedMetronomeState();
  GtkWidget* host = EnsureMainShellHostWindow();
  if (host != nullptr && GetMainShellWindowHandle() != nullptr) {
    // Taken after the shutdown above, which advances the generation too; the pump and the view's
    // handlers share this number.
    const uint64_t generation = AdvanceMainShellSessionGeneration();
    if (IsMainShellSessionGenerationCurrent(generation)) SchedulePump(generation);
    const MainShellWebViewFolders folders = PrepareMainShellWebViewFolders();
    platform::WebKitViewOptions options;
    options.scheme = kAppScheme;
    options.appOrigin = kAppOrigin;
    options.dataDirectory = folders.data.string();
    options.cacheDirectory = folders.cache.string();
    options.developerExtras = true;
    if (WebViewPtr view = platform::CreateWebKitWebView(host, options)) {
      InitializeMainShellWebViewRuntime(view, generation);
    }
  }
  ShowMainShellWindow();
}

}  // namespace tw
