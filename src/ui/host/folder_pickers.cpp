/*
 * Runs the plug-in folder dialog for the page and describes folder entries as JSON. A browse
 * request is tied to the session it came from, and a chosen folder goes into a set kept for the
 * life of the process, which WasPluginDirectoryChosen consults.
 */
#include "ui/host/folder_pickers.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>

#include "runtime/log.h"
#include "runtime/ui_dispatch.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/request_dialog_guard.h"
#include "ui/requests/project_messages.h"

namespace tw {
namespace {

constexpr const char* kBrowse = "pluginDirectories:browse";

// The folders the performer answered the plug-in folder dialog with; UI thread.
std::set<std::string>& ChosenPluginDirectories() {
  static std::set<std::string> chosen;
  return chosen;
}

}  // namespace

bool WasPluginDirectoryChosen(const std::string& folder) { return ChosenPluginDirectories().count(folder) != 0; }

void ExecutePluginDirectoriesBrowseRequest(GtkWidget*, WebViewPtr webView) {
  const uint64_t generation = GetMainShellSessionGeneration();
  // Queued, so the caller returns before the modal dialog opens; the session may end in between,
  // hence the check first thing inside.
  ScheduleUiCall(0, [webView = std::move(webView), generation]() {
    try {
      if (!IsMainShellSessionGenerationCurrent(generation)) return;
      RequestDialogGuard dialog(kBrowse);
      if (!dialog.held()) return PostDialogBusyReply(webView.get(), kBrowse);
      auto chosen = ShowSelectFolderDialog("Select Plugin Directory", "");
      if (!chosen || chosen->empty()) return;
      // Remembered before the next session check: the choice stands even if the session ended
      // while the dialog was open and no reply goes out.
      ChosenPluginDirectories().insert(*chosen);
      if (!IsMainShellSessionGenerationCurrent(generation)) return;
      PostWebMessageWithStringField(webView.get(), "pluginDirectories:selected", "directory", *chosen);
    } catch (const std::exception& error) {
      TW_LOG(1, 1) << "[DIAG] WebRequestError request=" << kBrowse << " message=" << error.what() << '\n';
    }
  });
}

nlohmann::json BuildFileBrowserEntryJson(const std::filesystem::directory_entry& entry) {
  nlohmann::json j = {{"name", entry.path().filename().string()}, {"path", entry.path().string()}};
  // Error codes keep an unreadable entry from throwing; it is then listed as a file. The status
  // follows symbolic links, so a link to a folder counts as a folder.
  std::error_code ec;
  const auto status = entry.status(ec);
  const bool isDir = !ec && status.type() == std::filesystem::file_type::directory;
  j["isDir"] = isDir;
  j["kind"] = isDir ? "directory" : "file";
  if (!isDir) {
    std::error_code sizeError;
    const auto size = entry.file_size(sizeError);
    if (!sizeError) j["sizeBytes"] = static_cast<uint64_t>(size);
    j["extension"] = entry.path().extension().string();
  }
  return j;
}

}  // namespace tw
