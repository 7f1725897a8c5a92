#pragma once
// The answer of a request whose handler is not written yet: {"ok": false, "error":
// "notImplemented"} under the request type. UI thread.
#include <string_view>

#include "ui/host/web_message.h"

namespace tw {

inline void PostNotImplementedReply(platform::WebView* webView, std::string_view op) {
  PostWebAckReply(webView, op, {{"ok", false}, {"error", "notImplemented"}});
}

}  // namespace tw
