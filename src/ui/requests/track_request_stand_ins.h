#pragma once
// Requests of the page about tracks, their mixer, routing and plug-in slots whose handlers are
// not written yet: each replies "ok" false with "error" "notImplemented". UI thread.
#include <nlohmann/json.hpp>

#include "platform/web_view.h"
#include "ui/publish/session_init.h"

namespace tw {

// "trackSetNativeDelayParameter".
void ExecuteTrackSetNativeDelayParameterRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackSetNativeEqParameter".
void ExecuteTrackSetNativeEqParameterRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackSetNativePhaserParameter".
void ExecuteTrackSetNativePhaserParameterRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackSetNativeChorusParameter".
void ExecuteTrackSetNativeChorusParameterRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackSetNativeFlangerParameter".
void ExecuteTrackSetNativeFlangerParameterRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackSetNativeGainParameter".
void ExecuteTrackSetNativeGainParameterRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackSetNativeCompressorParameter".
void ExecuteTrackSetNativeCompressorParameterRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackSetNativeMasteringParameter".
void ExecuteTrackSetNativeMasteringParameterRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackSetNativeReverbParameter".
void ExecuteTrackSetNativeReverbParameterRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackSetNativeFilterParameter".
void ExecuteTrackSetNativeFilterParameterRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackLoadPlugin".
void ExecuteTrackLoadPluginRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackRequestPluginSlots".
void ExecuteTrackRequestPluginSlotsRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackEjectPlugin".
void ExecuteTrackEjectPluginRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackSetPluginBypass".
void ExecuteTrackSetPluginBypassRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackMovePlugin".
void ExecuteTrackMovePluginRequest(platform::WebView* webView, const nlohmann::json& request);
// "trackTogglePluginWindow".
void ExecuteTrackTogglePluginWindowRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
