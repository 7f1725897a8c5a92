#pragma once
// The plug-in folder picker and the file-browser entry object. UI thread.
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ui/host/web_message.h"

typedef struct _GtkWidget GtkWidget;

namespace tw {

// "pluginDirectories:browse": queues the folder dialog; the choice is remembered as one the
// performer made and posted as {"type":"pluginDirectories:selected","directory"} while the
// session is current.
void ExecutePluginDirectoriesBrowseRequest(GtkWidget* window, WebViewPtr webView);
// Whether the performer chose `folder` (the dialog's text, byte for byte) in the plug-in folder
// dialog since the program started: the only way a new plug-in folder is taken. UI thread.
bool WasPluginDirectoryChosen(const std::string& folder);
// {"name","path","isDir","kind"} plus, for a non-folder, "sizeBytes" (when readable) and
// "extension" (with its dot, "" when none).
nlohmann::json BuildFileBrowserEntryJson(const std::filesystem::directory_entry& entry);

}  // namespace tw
