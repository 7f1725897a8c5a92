/*
 * Makes sure that the log folder or the log file exists, then hands its path to the desktop to
 * open. Both handlers test the disk after creating what is missing and call ShellOpenPath only
 * when the path is there. From then on "exists" is true and "ok" is that call's result, so the
 * page can tell a missing path from one that did not open.
 */
#include "ui/requests/diagnostic_log_requests.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "platform/private_folder.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "ui/host/web_message.h"
#include "ui/requests/file_browser_requests.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

// The error_code overload keeps exists() from throwing on a file system error; such an error
// counts as absent.
bool Present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

void Reply(platform::WebView* webView, const char* op, bool ok, const fs::path& path, bool exists) {
  PostWebAckReply(webView, op, {{"ok", ok}, {"path", path.string()}, {"exists", exists}});
}

}  // namespace

std::string GetDiagnosticLogDirectory() {
  const fs::path folder = fs::path(GetLogFilePath()).parent_path();
  if (!folder.empty()) return folder.string();
  std::error_code ec;
  return fs::current_path(ec).string();
}

void ExecuteDiagnosticLogOpenDirectoryRequest(platform::WebView* webView) {
  const char* op = "diagnosticLog:openDirectory";
  const fs::path folder(GetDiagnosticLogDirectory());
  std::error_code ec;
  CreateFolders(folder, ec);
  if (ec || !Present(folder)) return Reply(webView, op, false, folder, false);
  Reply(webView, op, ShellOpenPath(Utf8ToWide(folder.string())), folder, true);
}

void ExecuteDiagnosticLogOpenFileRequest(platform::WebView* webView) {
  const char* op = "diagnosticLog:openFile";
  const fs::path file(GetLogFilePath());
  bool folderFailed = false;
  if (file.has_parent_path()) {
    std::error_code ec;
    CreateFolders(file.parent_path(), ec);
    folderFailed = static_cast<bool>(ec);
  }
  // A file that is already there is opened even if creating its folder reported an error;
  // folderFailed matters only when the file has to be made.
  if (!Present(file)) {
    if (folderFailed) return Reply(webView, op, false, file, false);
    // Made empty and private; a log the writer is filling at this moment is left as it is.
    std::string refused;
    if (!platform::EnsurePrivateFile(file.string(), refused) || !Present(file)) {
      return Reply(webView, op, false, file, false);
    }
  }
  Reply(webView, op, ShellOpenPath(Utf8ToWide(file.string())), file, true);
}

}  // namespace tw
