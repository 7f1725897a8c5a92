/*
 * Builds the session's JSON and hands it straight to the view.
 */
#include "ui/publish/session_init_senders.h"

#include <nlohmann/json.hpp>

#include "ui/host/web_message.h"

namespace tw {

void PostSessionInitSnapshot(platform::WebView* webView, Song* song, std::optional<bool> fullReset) {
  // Checked before the build, so no Song lock is taken needlessly.
  if (webView == nullptr) return;
  PostJsonToWebView(webView, BuildSessionInitJson(song, fullReset));
}

}  // namespace tw
