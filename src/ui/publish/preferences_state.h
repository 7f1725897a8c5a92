#pragma once
// The "preferencesState" message: every preference the page offers, with the lists the
// preferences dialog needs (MIDI inputs that feed tracks, the scanned plug-ins). UI thread.
#include <nlohmann/json_fwd.hpp>

#include "ui/host/web_message.h"

namespace tw {

// Builds the message from the current preferences (templates refreshed, the open Song's
// Q-random layer-save values), with the display members of `request` overriding the stored
// ones. A request member of the wrong JSON type throws nlohmann::json::type_error.
nlohmann::json BuildPreferencesStateJson(const nlohmann::json& request);

// Builds and posts the message, then logs it at detail level. Exceptions reach the caller.
void SendPreferencesStateToWebView(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
