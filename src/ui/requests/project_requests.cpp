#include "ui/requests/project_requests.h"

#include <set>
#include <string>

#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/not_implemented_reply.h"
#include "ui/publish/session_init_senders.h"

namespace tw {

void ExecuteSessionUndoRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "sessionUndo");
}

void ExecuteSessionRedoRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "sessionRedo");
}

void ExecuteImportAudioFileRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "importAudioFile");
}

void ExecuteSetAudioConfigRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "setAudioConfig");
}

void ExecuteGetAudioConfigRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "getAudioConfig");
}

void ExecuteGetAudioMidiStateRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "getAudioMidiState");
}

void ExecuteSetAudioMidiStateRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "setAudioMidiState");
}

void ExecuteBrowserImportToCellRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "browser:importToCell");
}

void ExecuteGetPreferencesRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "getPreferences");
}

void ExecuteDiagnosticLogOpenDirectoryRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "diagnosticLog:openDirectory");
}

void ExecuteDiagnosticLogOpenFileRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "diagnosticLog:openFile");
}

void ExecuteMetronomeImportSoundRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "metronome:importSound");
}

void ExecuteSetUiLayoutStateRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "setUiLayoutState");
}

void ExecuteMasterSetParamRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "master:setParam");
}

void ExecuteMasterSetOutputChannelsRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "master:setOutputChannels");
}

void ExecutePflSetParamRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "pfl:setParam");
}

void ExecutePflSetOutputChannelsRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "pfl:setOutputChannels");
}

void ExecuteSessionRecordStartRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "sessionRecord:start");
}

void ExecuteSessionRecordOpenFolderRequest() {
  PostNotImplementedReply(GetMainShellWebView().get(), "sessionRecord:openFolder");
}

void ExecuteSessionRecordStopRequest() {
  PostNotImplementedReply(GetMainShellWebView().get(), "sessionRecord:stop");
}

void ExecuteSessionRecordPauseRequest() {
  PostNotImplementedReply(GetMainShellWebView().get(), "sessionRecord:pause");
}

void ExecuteSessionRecordResumeRequest() {
  PostNotImplementedReply(GetMainShellWebView().get(), "sessionRecord:resume");
}

void ExecuteAddAudioClipFromDropRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "addAudioClipFromDrop");
}

void ExecuteAddMidiClipFromDropRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "addMidiClipFromDrop");
}

void ExecuteNewProjectRequest(platform::WebView* webView, const nlohmann::json& request,
                              const SessionInitCallback& sendSessionInit, int origin) {
  (void)request;
  (void)sendSessionInit;
  (void)origin;
  PostNotImplementedReply(webView, "newProject");
}

void SendBrowserState(platform::WebView* webView) { PostNotImplementedReply(webView, "browser:getState"); }

void SendBrowserDrivesListing(platform::WebView* webView) { PostNotImplementedReply(webView, "browser:listDrives"); }

void SendBrowserDirectoryListing(platform::WebView* webView, const std::string& folder) {
  (void)folder;
  PostNotImplementedReply(webView, "browser:listDir");
}

void ExecuteBrowserOpenExternalRequest(platform::WebView* webView, const std::string& op, const std::string& path,
                                       bool reveal) {
  (void)path;
  (void)reveal;
  PostNotImplementedReply(webView, op);
}

void ExecuteBrowserAddToClipsPoolRequest(platform::WebView* webView, const std::string& path) {
  (void)path;
  PostNotImplementedReply(webView, "browser:addToClipsPool");
}

void ExecuteGetSessionRequest(platform::WebView* webView, const SessionInitCallback& sendSessionInit) {
  (void)sendSessionInit;
  PostNotImplementedReply(webView, "getSession");
}

void ExecuteRebuildSessionRequest(platform::WebView* webView, const SessionInitCallback& sendSessionInit) {
  (void)sendSessionInit;
  PostNotImplementedReply(webView, "rebuildSession");
}

void ExecutePreviewUiZoomRequest(platform::WebView* controller, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(controller, "previewUiZoom");
}

void ExecuteSetPreferencesRequest(platform::WebView* webView, platform::WebView* controller,
                                  const nlohmann::json& request) {
  (void)controller;
  (void)request;
  PostNotImplementedReply(webView, "setPreferences");
}

bool ExecuteTransportAndMetronomeWebRequest(platform::WebView* webView, const std::string& type,
                                            const nlohmann::json& request) {
  (void)request;
  static const std::set<std::string> kTypes = {
      "transportPlay",
      "transportPause",
      "transportToggle",
      "transportStop",
      "transportFullStop",
      "midiPanic",
      "tempo:set",
      "globalTimeStretch:set",
      "globalMidiSwing:set",
      "tempo:reset",
      "tempo:tap",
      "bpmNote:captureBase",
      "metronome:setEnabled",
      "metronome:setVolume",
      "metronome:setRoute",
      "getMetronomeState"};
  if (kTypes.count(type) == 0) return false;
  PostNotImplementedReply(webView, type);
  return true;
}

void ExecuteExportMidiClipRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "exportMidi:clip");
}

void ExecuteExportMidiLayerRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "exportMidi:layer");
}

void ExecuteExportMidiTracksRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "exportMidi:tracks");
}

void ExecuteExportMidiScenesRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "exportMidi:scenes");
}

void ExecuteExportMidiPoolRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "exportMidi:pool");
}

void ExecuteNewProjectFromMenu(bool empty) {
  ExecuteNewProjectRequest(GetMainShellWebView().get(), {{"empty", empty}},
                           [](platform::WebView* webView, Song* song, std::optional<bool> fullReset) {
                             SendMainShellSessionInitAndRefreshSpa(webView, song, fullReset);
                           },
                           0);
}

}  // namespace tw
