#pragma once
// The record of the main window's web view session: the view every message for the page goes
// to, and whether a page is there to answer. UI thread.
#include <cstdint>

#include "ui/host/web_message.h"

namespace tw {

// The main web view, or null when no session runs.
WebViewPtr GetMainShellWebView();
// Installs `view` as the main web view (null clears it); the page counts as not live until
// its document has loaded. Replacing or clearing the view first withdraws the page prompts and
// lets go of the parked requests (each answered as dropped). The session start calls it; tests
// install a fake.
void SetMainShellWebView(WebViewPtr view);

// Whether the main web view holds a loaded app page: set when the app entry page finished
// loading, cleared when a main-frame load starts, a load fails or the web process dies.
bool IsMainShellPageLive();
void SetMainShellPageLive(bool live);

// A prompt the page has not answered for this long is taken as one it will never answer: the
// next request that meets it withdraws it and goes on as if it had never been shown.
inline constexpr int64_t kPagePromptAnswerTimeoutMs = 10000;
// True when a prompt posted at `shownMs` (UiClockNowMs) has waited kPagePromptAnswerTimeoutMs.
bool HasPagePromptGoneUnanswered(int64_t shownMs);

// The page's document is gone (reload, failed load, dead web process): every prompt it was
// showing can no longer be answered, so each is withdrawn (cleared, its editor suppression
// popped once) and a late answer finds nothing.
void WithdrawPendingPagePrompts();

}  // namespace tw
