#pragma once
// The plug-in folder picker and the file-browser entry object. UI thread.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ui/host/web_message.h"

typedef struct _GtkWidget GtkWidget;

namespace tw {

// "pluginDirectories:browse": queues the folder dialog; the choice is posted as
// {"type":"pluginDirectories:selected","directory"} while the session is current.
void ExecutePluginDirectoriesBrowseRequest(GtkWidget* window, WebViewPtr webView);
// {"name","path","isDir","kind"} plus, for a non-folder, "sizeBytes" (when readable) and
// "extension" (with its dot, "" when none).
nlohmann::json BuildFileBrowserEntryJson(const std::filesystem::directory_entry& entry);

}  // namespace tw
