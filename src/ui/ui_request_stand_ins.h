#pragma once
// Least forms of the project, transport and settings requests that state publishing calls
// before those handlers exist. UI thread.
#include "ui/web_view_host_least.h"

namespace tw {

// Posts "audioConfig" for the engine's current configuration (the pump calls it on every
// device selection change).
void ExecuteGetAudioConfigRequest(WebView* webView);

}  // namespace tw
