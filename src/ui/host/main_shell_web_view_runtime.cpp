#include "ui/host/main_shell_web_view_runtime.h"

#include "ui/host/main_shell_window.h"
#include "ui/host/ui_clock.h"
#include "ui/requests/project_save_request.h"
#include "ui/requests/project_transition_prompt.h"

namespace tw {
namespace {

WebViewPtr g_mainWebView;  // UI thread only
bool g_pageLive = false;   // UI thread only

}  // namespace

WebViewPtr GetMainShellWebView() { return g_mainWebView; }

void SetMainShellWebView(WebViewPtr view) {
  // The page of the view going away can answer nothing more: nothing it left waiting outlives
  // it, so no request stays held by a record that lasts until the process exits.
  if (view != g_mainWebView) {
    WithdrawPendingPagePrompts();
    ReleaseAllParkedWebRequests();
  }
  g_mainWebView = std::move(view);
  g_pageLive = false;
}

bool IsMainShellPageLive() { return g_mainWebView != nullptr && g_pageLive; }

void SetMainShellPageLive(bool live) { g_pageLive = live; }

bool HasPagePromptGoneUnanswered(int64_t shownMs) { return UiClockNowMs() - shownMs >= kPagePromptAnswerTimeoutMs; }

void WithdrawPendingPagePrompts() {
  if (MainShellWindow* window = MainShellWindow::Instance()) window->WithdrawClosePrompt();
  WithdrawPendingManualSavePrompt();
  ClearPendingProjectTransitionPrompt();
}

}  // namespace tw
