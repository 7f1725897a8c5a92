#pragma once
// Requests of the page about the project, transport, devices, preferences, files and the browser.
// Each handler answers the page itself; until the handlers are written each one replies "ok"
// false with "error" "notImplemented". UI thread.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/web_view.h"
#include "ui/publish/session_init.h"

namespace tw {

// "importAudioFile".
void ExecuteImportAudioFileRequest(platform::WebView* webView, const nlohmann::json& request);
// "browser:importToCell".
void ExecuteBrowserImportToCellRequest(platform::WebView* webView, const nlohmann::json& request);
// "diagnosticLog:openDirectory".
void ExecuteDiagnosticLogOpenDirectoryRequest(platform::WebView* webView);
// "diagnosticLog:openFile".
void ExecuteDiagnosticLogOpenFileRequest(platform::WebView* webView);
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
// "addAudioClipFromDrop".
void ExecuteAddAudioClipFromDropRequest(platform::WebView* webView, const nlohmann::json& request);
// "addMidiClipFromDrop".
void ExecuteAddMidiClipFromDropRequest(platform::WebView* webView, const nlohmann::json& request);
// "browser:getState", "browser:listDrives".
void SendBrowserState(platform::WebView* webView);
void SendBrowserDrivesListing(platform::WebView* webView);
// "browser:listDir" with the request's file path.
void SendBrowserDirectoryListing(platform::WebView* webView, const std::string& folder);
// "browser:openExternal" (reveal false) and "browser:revealInExplorer" (reveal true).
void ExecuteBrowserOpenExternalRequest(platform::WebView* webView, const std::string& op, const std::string& path,
                                       bool reveal);
// "browser:addToClipsPool" with the request's "path".
void ExecuteBrowserAddToClipsPoolRequest(platform::WebView* webView, const std::string& path);
// The MIDI exports, run from a queued UI call; "exportMidi:pool" gets a null request.
void ExecuteExportMidiClipRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiLayerRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiTracksRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiScenesRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiPoolRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
