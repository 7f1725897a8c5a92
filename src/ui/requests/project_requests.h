#pragma once
// Requests of the page about the project, transport, devices, preferences, files and the browser.
// Each handler answers the page itself; until the handlers are written each one replies "ok"
// false with "error" "notImplemented". UI thread.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/web_view.h"
#include "ui/publish/session_init.h"

namespace tw {

// "sessionRecord:start".
void ExecuteSessionRecordStartRequest(platform::WebView* webView);
// "sessionRecord:openFolder".
void ExecuteSessionRecordOpenFolderRequest();
// "sessionRecord:stop".
void ExecuteSessionRecordStopRequest();
// "sessionRecord:pause".
void ExecuteSessionRecordPauseRequest();
// "sessionRecord:resume".
void ExecuteSessionRecordResumeRequest();

}  // namespace tw
