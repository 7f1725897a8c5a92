/*
 * Sorts the URLs the main web view wants to visit into three outcomes: stay on the application
 * page, load a project file, or hand a web link to the desktop. The navigation and new-window
 * handlers share the same classifiers, and whatever matches none of them is dropped. Each handler
 * first compares its session generation with the current one, so a callback left over from an
 * earlier session starts nothing. Permission requests are judged by origin in the same place.
 */
#include "ui/host/navigation_guard.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <system_error>

#include "runtime/log.h"
#include "platform/shell_launcher.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/main_shell_window.h"
#include "ui/requests/project_load_request.h"
#include "ui/publish/session_init_senders.h"

namespace tw {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void OpenInDesktop(const std::string& uri) { platform::GetShellLauncher().Open(uri); }

}  // namespace

bool IsAppEntryUrl(const std::string& url) {
  for (const std::string& entry : {std::string(kAppOrigin) + "/index.html", std::string(kAppOrigin) + "/"}) {
    if (url == entry) return true;
    // The length test comes first so that url[entry.size()] is a real character. "/index.html?x=1"
    // passes, "/index.htmlx" does not, and "/other" fails because an "o" follows the "/" entry.
    if (url.size() > entry.size() && StartsWith(url, entry) && (url[entry.size()] == '?' || url[entry.size()] == '#')) {
      return true;
    }
  }
  return false;
}

bool IsWebLinkUrl(const std::string& url) {
  return (url.size() > 7 && StartsWith(url, "https://")) || (url.size() > 6 && StartsWith(url, "http://"));
}

std::string ToLowerCopy(std::string text) {
  // std::tolower is undefined for negative values, and char may be signed; the cast keeps bytes of
  // 128 and above in range.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool HasProjectFileExtension(const std::filesystem::path& path) {
  const std::string ext = ToLowerCopy(path.extension().string());
  return ext == ".twp" || ext == ".twsong" || ext == ".json" || ext == ".xml";
}

bool HasDllExtension(const std::string& path) {
  if (path.empty()) return false;
  return ToLowerCopy(std::filesystem::path(path).extension().string()) == ".dll";
}

bool IsProjectFilePath(const std::filesystem::path& path) {
  if (path.empty()) return false;
  // The error_code overload turns a failed lookup, such as a missing folder, into false instead of
  // an exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  return HasProjectFileExtension(path);
}

std::optional<std::string> TryGetProjectPathFromFileUrl(const std::string& url) {
  if (url.empty()) return std::nullopt;
  gchar* local = g_filename_from_uri(url.c_str(), nullptr, nullptr);
  if (local == nullptr) return std::nullopt;
  std::string path = local;
  g_free(local);
  if (path.empty() || !IsProjectFilePath(path)) return std::nullopt;
  return path;
}

void OpenProjectFromFileUrl(const WebViewPtr& sender, const std::string& url, uint64_t generation) {
  // Checked again here because this function can also be called directly, not just from the
  // handlers that have already tested it.
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  auto path = TryGetProjectPathFromFileUrl(url);
  if (!path) return;
  ExecuteProjectLoadRequest(GetMainShellWindowHandle(), sender, GetMainShellWebView(), *path,
                            [](platform::WebView* view, Song* song, std::optional<bool> fullReset) {
                              SendMainShellSessionInitAndRefreshSpa(view, song, fullReset);
                            },
                            false);
}

bool OnMainShellNavigationStarting(const WebViewPtr& sender, const std::string& uri, uint64_t generation) {
  // A stale handler does not touch the navigation; the view's own handlers are gone by then.
  if (!IsMainShellSessionGenerationCurrent(generation)) return true;
  // True lets the navigation proceed and false cancels it. A project file or web link is therefore
  // opened as a side effect while the page itself stays where it is.
  if (uri.empty()) return false;
  // A frame's inline document is the page's own content, never a place the view goes to.
  if (IsAppEntryUrl(uri) || uri == "about:srcdoc") return true;
  if (TryGetProjectPathFromFileUrl(uri)) {
    OpenProjectFromFileUrl(sender, uri, generation);
  } else if (IsWebLinkUrl(uri)) {
    OpenInDesktop(uri);
  }
  return false;
}

// Has no verdict to return: an application page URL matches neither branch, so asking for it in a
// new window does nothing.
void OnMainShellNewWindowRequested(const WebViewPtr& sender, const std::string& uri, uint64_t generation) {
  if (!IsMainShellSessionGenerationCurrent(generation) || uri.empty()) return;
  if (TryGetProjectPathFromFileUrl(uri)) {
    OpenProjectFromFileUrl(sender, uri, generation);
  } else if (IsWebLinkUrl(uri)) {
    OpenInDesktop(uri);
  }
}

platform::WebPermissionState OnMainShellPermissionRequested(platform::WebPermissionKind kind, const std::string& uri,
                                                            uint64_t generation) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return platform::WebPermissionState::Default;
  // Default leaves the decision to the view, whereas Deny is a firm answer; only microphone and
  // camera requests get a firm one.
  if (kind != platform::WebPermissionKind::Microphone && kind != platform::WebPermissionKind::Camera) {
    return platform::WebPermissionState::Default;
  }
  if (uri.empty()) return platform::WebPermissionState::Deny;
  const bool trusted = uri == kAppOrigin || StartsWith(uri, std::string(kAppOrigin) + "/");
  const bool allowed = trusted && kind == platform::WebPermissionKind::Camera;
  TW_LOG(2, 2) << "[WEBCAM] WebView2 permission kind=" << static_cast<int>(kind) << " trustedOrigin=" << (trusted ? 1 : 0)
               << " allowed=" << (allowed ? 1 : 0) << " hr=0\n";
  return allowed ? platform::WebPermissionState::Allow : platform::WebPermissionState::Deny;
}

void SendAppLifecycleToWebView() {
  // The local pointer holds the view for the duration of the post; with no view, nothing is sent.
  if (WebViewPtr view = GetMainShellWebView()) {
    PostJsonToWebView(view.get(), {{"type", "appLifecycle"}, {"phase", "closing"}});
  }
}

}  // namespace tw
