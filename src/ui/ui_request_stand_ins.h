#pragma once
// Least forms of the project, transport and settings requests that state publishing calls
// before those handlers exist. UI thread.
#include <string>

#include "app/runtime/song_settings.h"
#include "ui/web_message.h"

namespace tw {

// Posts "audioConfig" for the engine's current configuration (the pump calls it on every
// device selection change).
void ExecuteGetAudioConfigRequest(platform::WebView* webView);

// A copy of the published preferences for the preferences message (the template list as
// published).
SongSettings GetPreferencesWithTemplates(bool save);
// The stored templates folder, else "Templates" in the per-user folder.
std::string GetProjectTemplatesBaseDir(const SongSettings& settings);

}  // namespace tw
