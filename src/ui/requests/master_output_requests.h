#pragma once
// The page's master and PFL bus requests: output channels, volumes, the master's cut filter,
// soft limiter, return levels and delay-compensation mode. Each posts a core command (the
// compensation mode is set on the master directly) and answers at once. UI thread.
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

void ExecuteMasterSetOutputChannelsRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteMasterSetParamRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecutePflSetOutputChannelsRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecutePflSetParamRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
