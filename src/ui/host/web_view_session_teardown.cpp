/*
 * Takes the web-view session down in one fixed order: capture, generation, cached states, then the
 * view, whose stored pointer is cleared last.
 */
#include "ui/host/web_view_session_teardown.h"

#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/publish/session_refresh.h"
#include "ui/host/web_message.h"
#include "video/video_capture_service.h"

namespace tw {

void ShutdownMainShellWebViewRuntime() {
  VideoCaptureService::instance().shutdown();
  AdvanceMainShellSessionGeneration();
  ClearCachedTransportState();
  ClearCachedMasterState();
  ClearCachedPflState();
  ClearCachedMetronomeState();
  if (WebViewPtr view = GetMainShellWebView()) {
    // Handlers come off before Close, so closing finds none of them attached.
    view->SetHandlers({});
    view->Close();
  }
  SetMainShellWebView(nullptr);
}

}  // namespace tw
