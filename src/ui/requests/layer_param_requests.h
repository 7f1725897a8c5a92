#pragma once
// The page's requests on one layer's playback settings: one named parameter, the range of
// source frames, and the warp state with its markers. Each handler finds the layer, turns the
// value into its command and posts it; the parameters the page sees only once applied carry the
// request's id, and the core thread answers those itself. UI thread.
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// "layer:setParam": "param" names the setting and "value" gives it; a value of the wrong type
// takes the parameter's default, except for "waveformViewState" (an object) and
// "reverseSyncMode" (0 or 1), which answer "invalidLayerParam".
void ExecuteLayerSetParamRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:setRange": the frames "start" and "end" of an audio layer's clip.
void ExecuteLayerSetRangeRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:setWarpState": "enabled" and at most 8192 "markers" of an audio layer, and whether the
// selection keeps its beats ("preserveMusicalSelection").
void ExecuteLayerSetWarpStateRequest(platform::WebView* webView, const nlohmann::json& request);

// The readers of "layer:setParam" values, which never fail: a JSON number as a double, else
// `fallback`; a JSON boolean, or an integer as (value != 0), else `fallback`.
double JsonNumberOr(const nlohmann::json& value, double fallback);
bool JsonBoolOr(const nlohmann::json& value, bool fallback);
// x limited to [lo, hi]; a NaN passes unchanged.
double ClampDouble(double x, double lo, double hi);
float ClampFloat(float x, float lo, float hi);

}  // namespace tw
