/*
 * Answers the five session recording requests with the not-implemented reply, each under its own
 * request name; start replies to the web view it is handed, while the other four look up the main
 * shell's web view when they are called.
 */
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

}  // namespace tw
