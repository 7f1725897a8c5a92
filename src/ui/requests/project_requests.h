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
// The MIDI exports, run from a queued UI call; "exportMidi:pool" gets a null request.
void ExecuteExportMidiClipRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiLayerRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiTracksRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiScenesRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiPoolRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
