#pragma once
// The record of the main window's web view session: the view every message for the page goes
// to. UI thread.
#include "ui/web_message.h"

namespace tw {

// The main web view, or null when no session runs.
WebViewPtr GetMainShellWebView();
// Installs `view` as the main web view (null clears it). The session start calls it; tests
// install a fake.
void SetMainShellWebView(WebViewPtr view);

}  // namespace tw
