#pragma once
// Keeps the main web view on the application page: which URLs are the page's entry, which
// navigations proceed, what opens in the desktop's browser, which dropped files open as
// projects, and which permissions the page gets. UI thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/web_view.h"
#include "ui/host/web_message.h"

namespace tw {

// The origin the page's files are served under.
inline constexpr const char* kAppOrigin = "tarnwick-app://app";
inline constexpr const char* kAppScheme = "tarnwick-app";

// The origin + "/index.html" or + "/", exactly or followed at once by "?" or "#" (case-sensitive).
bool IsAppEntryUrl(const std::string& url);
// Begins with "https://" or "http://" (case-sensitive).
bool IsWebLinkUrl(const std::string& url);
// The local path of a file URL that names an existing project file; nothing otherwise.
std::optional<std::string> TryGetProjectPathFromFileUrl(const std::string& url);
// An existing regular file (links followed) with a project extension.
bool IsProjectFilePath(const std::filesystem::path& path);
// ".twp", ".twsong", ".json" or ".xml", in any letter case; no file-system access.
bool HasProjectFileExtension(const std::filesystem::path& path);
// ".dll" in any letter case; false for "".
bool HasDllExtension(const std::string& path);
// Every byte through the C library's lower-case conversion.
std::string ToLowerCopy(std::string text);

// Starts the project load of a project file URL while session `generation` is current.
void OpenProjectFromFileUrl(const WebViewPtr& sender, const std::string& url, uint64_t generation);

// The handlers of session `generation`. A navigation proceeds only to an app entry URL; a
// refused one to a project file starts its load, a web link opens in the desktop's browser.
bool OnMainShellNavigationStarting(const WebViewPtr& sender, const std::string& uri, uint64_t generation);
void OnMainShellNewWindowRequested(const WebViewPtr& sender, const std::string& uri, uint64_t generation);
// The camera is allowed to the app origin only; the microphone never; other kinds are left
// to the view.
platform::WebPermissionState OnMainShellPermissionRequested(platform::WebPermissionKind kind, const std::string& uri,
                                                            uint64_t generation);

// Tells the page the application is closing: {"type":"appLifecycle","phase":"closing"}.
void SendAppLifecycleToWebView();

}  // namespace tw
