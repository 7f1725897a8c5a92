#pragma once
// The pump's way for the largest messages, written as text without a JSON tree. UI thread.
#include "bus/ui_event.h"
#include "platform/web_view.h"

namespace tw {

// Track states and cell layers: the message is written as text straight from the record and
// posted (as PostJsonToWebView would post UiEventToJson's tree, byte for byte), or dropped when
// its track is gone. Returns false, doing nothing, for every other event.
bool PostUiEventAsText(platform::WebView* webView, const UiEvent& event);

}  // namespace tw
