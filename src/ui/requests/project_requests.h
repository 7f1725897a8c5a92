#pragma once
// Requests of the page about the project, transport, devices, preferences, files and the browser.
// Each handler answers the page itself; until the handlers are written each one replies "ok"
// false with "error" "notImplemented". UI thread.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/web_view.h"
#include "ui/publish/session_init.h"

namespace tw {

// "sessionUndo".
void ExecuteSessionUndoRequest(platform::WebView* webView);
// "sessionRedo".
void ExecuteSessionRedoRequest(platform::WebView* webView);
// "importAudioFile".
void ExecuteImportAudioFileRequest(platform::WebView* webView, const nlohmann::json& request);
// "setAudioConfig".
void ExecuteSetAudioConfigRequest(platform::WebView* webView, const nlohmann::json& request);
// "getAudioConfig".
void ExecuteGetAudioConfigRequest(platform::WebView* webView);
// "getAudioMidiState".
void ExecuteGetAudioMidiStateRequest(platform::WebView* webView);
// "setAudioMidiState".
void ExecuteSetAudioMidiStateRequest(platform::WebView* webView, const nlohmann::json& request);
// "browser:importToCell".
void ExecuteBrowserImportToCellRequest(platform::WebView* webView, const nlohmann::json& request);
// "getPreferences".
void ExecuteGetPreferencesRequest(platform::WebView* webView, const nlohmann::json& request);
// "diagnosticLog:openDirectory".
void ExecuteDiagnosticLogOpenDirectoryRequest(platform::WebView* webView);
// "diagnosticLog:openFile".
void ExecuteDiagnosticLogOpenFileRequest(platform::WebView* webView);
// "metronome:importSound".
void ExecuteMetronomeImportSoundRequest(platform::WebView* webView);
// "setUiLayoutState".
void ExecuteSetUiLayoutStateRequest(platform::WebView* webView, const nlohmann::json& request);
// "master:setParam".
void ExecuteMasterSetParamRequest(platform::WebView* webView, const nlohmann::json& request);
// "master:setOutputChannels".
void ExecuteMasterSetOutputChannelsRequest(platform::WebView* webView, const nlohmann::json& request);
// "pfl:setParam".
void ExecutePflSetParamRequest(platform::WebView* webView, const nlohmann::json& request);
// "pfl:setOutputChannels".
void ExecutePflSetOutputChannelsRequest(platform::WebView* webView, const nlohmann::json& request);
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
// "newProject"; the last argument is the request's origin (0 from the page).
void ExecuteNewProjectRequest(platform::WebView* webView, const nlohmann::json& request,
                              const SessionInitCallback& sendSessionInit, int origin);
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
// "getSession" and "rebuildSession": answered through the snapshot sender.
void ExecuteGetSessionRequest(platform::WebView* webView, const SessionInitCallback& sendSessionInit);
void ExecuteRebuildSessionRequest(platform::WebView* webView, const SessionInitCallback& sendSessionInit);
// "previewUiZoom": acts on the view's zoom; sends no reply of its own.
void ExecutePreviewUiZoomRequest(platform::WebView* controller, const nlohmann::json& request);
// "setPreferences".
void ExecuteSetPreferencesRequest(platform::WebView* webView, platform::WebView* controller,
                                  const nlohmann::json& request);
// The sixteen transport and metronome types; false for any other type.
bool ExecuteTransportAndMetronomeWebRequest(platform::WebView* webView, const std::string& type,
                                            const nlohmann::json& request);
// The MIDI exports, run from a queued UI call; "exportMidi:pool" gets a null request.
void ExecuteExportMidiClipRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiLayerRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiTracksRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiScenesRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteExportMidiPoolRequest(platform::WebView* webView, const nlohmann::json& request);
// The menu's and keyboard's new project: "newProject" with {"empty": empty} on the main web view.
void ExecuteNewProjectFromMenu(bool empty);

}  // namespace tw
