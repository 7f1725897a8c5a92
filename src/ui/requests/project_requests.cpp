#include "ui/requests/project_requests.h"

#include <string>

#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/not_implemented_reply.h"
#include "ui/publish/session_init_senders.h"

namespace tw {

void ExecuteImportAudioFileRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "importAudioFile");
}

void ExecuteBrowserImportToCellRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "browser:importToCell");
}

void ExecuteDiagnosticLogOpenDirectoryRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "diagnosticLog:openDirectory");
}

void ExecuteDiagnosticLogOpenFileRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "diagnosticLog:openFile");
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

}  // namespace tw
