#include "ui/main_shell_web_view_runtime.h"

namespace tw {
namespace {

WebViewPtr g_mainWebView;  // UI thread only

}  // namespace

WebViewPtr GetMainShellWebView() { return g_mainWebView; }

void SetMainShellWebView(WebViewPtr view) { g_mainWebView = std::move(view); }

}  // namespace tw
