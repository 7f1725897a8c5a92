#pragma once
// The two senders of the session snapshot that request handlers are given. UI thread.
#include <optional>

#include "ui/session_init.h"

namespace tw {

// Posts BuildSessionInitJson(song, fullReset) to the view; nothing without a view.
void PostSessionInitSnapshot(platform::WebView* webView, Song* song, std::optional<bool> fullReset = std::nullopt);
// Posts the snapshot, then asks the core to republish every cell's layers and every track's
// state; nothing without a view.
void SendMainShellSessionInitAndRefreshSpa(platform::WebView* webView, Song* song,
                                           std::optional<bool> fullReset = std::nullopt);

}  // namespace tw
