#include "ui/requests/project_requests.h"

#include <string>

#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/not_implemented_reply.h"
#include "ui/publish/session_init_senders.h"

namespace tw {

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
