/*
 * Posts a one-field message to the page, and reads the Song's folder, file name and unsaved state,
 * each with an answer ready for a null Song.
 */
#include "ui/requests/project_messages.h"

#include <nlohmann/json.hpp>

#include "session/song/song.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/main_shell_web_view_runtime.h"

namespace tw {

void PostWebMessageWithStringField(platform::WebView* webView, const std::string& type, const std::string& key,
                                   const std::string& value) {
  if (webView == nullptr) return;
  PostJsonToWebView(webView, {{"type", type}, {key, value}});
}

std::string GetDefaultProjectDirectory(Song* song) {
  if (song != nullptr && !song->projectDir.empty()) return song->projectDir;
  return GetDialogFallbackFolder();
}

std::string MakeDefaultProjectFileName(Song* song) {
  if (song == nullptr || song->SongName.empty()) return "Project.twp";
  return song->SongName + ".twp";
}

bool HasUnsavedChanges(Song* song) {
  // Any difference counts, whichever revision is larger. The acquire load also makes visible what
  // the editing thread wrote before a release store of that revision.
  return song != nullptr && song->editRevision.load(std::memory_order_acquire) != song->savedRevision;
}

}  // namespace tw
