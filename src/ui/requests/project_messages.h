#pragma once
// Small messages and names that the project requests share. UI thread.
#include <string>

#include "ui/publish/project_signals.h"
#include "ui/host/web_message.h"

namespace tw {

class Song;

// {"type": type, key: value}; nothing without a view.
void PostWebMessageWithStringField(platform::WebView* webView, const std::string& type, const std::string& key,
                                   const std::string& value);
// The Song's project folder, or the user's home folder when it has none (or without a Song).
std::string GetDefaultProjectDirectory(Song* song);
// The Song's name + ".twp", or "Project.twp" when the name is empty.
std::string MakeDefaultProjectFileName(Song* song);
// True when the Song's edit revision differs from the one last saved or loaded.
bool HasUnsavedChanges(Song* song);

}  // namespace tw
