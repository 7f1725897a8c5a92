#pragma once
// The two senders of the session snapshot that request handlers are given (the full refresh
// lives with the state publishing). UI thread.
#include <optional>

#include "ui/publish/session_init.h"
#include "ui/publish/session_refresh.h"

namespace tw {

// Posts BuildSessionInitJson(song, fullReset) to the view; nothing without a view.
void PostSessionInitSnapshot(platform::WebView* webView, Song* song, std::optional<bool> fullReset = std::nullopt);

}  // namespace tw
