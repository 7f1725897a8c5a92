#pragma once
// Requests of the page that set a track's channel strip: volume, gain, pan and feedback, the
// three EQ bands and the four return sends with their pre/post switch. Each handler converts
// its value, resolves the track ("trackId", or "trackIndex" when "trackId" is missing or null),
// posts one command and the track's state refresh, and answers at once with the value the track
// will hold: values are clamped to what the track accepts. A member of a type the handler
// cannot read, or a value that is not a number after the conversion, is answered "ok" false
// ("invalidRequest", or the band or slot refusal) with nothing posted. UI thread.
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// "setTrackVolume" and "setTrackGain": a linear factor, 0 when negative or not finite as a
// float, at most the track's ceiling. "setTrackPan": -1 (left) .. +1 (right), stored as 0..1;
// the reply repeats the number sent. "setTrackFeedback": 0..1, 1 when missing.
void ExecuteSetTrackVolumeRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteSetTrackGainRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteSetTrackPanRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteSetTrackFeedbackRequest(platform::WebView* webView, const nlohmann::json& request);

// "setTrackEq": "band" 0..2 ("invalidBand" otherwise, before anything else), "value" 0..1
// (0.5 flat). "setTrackFx": "slot" 0..3 ("invalidSlot"), "value" 0..1. "setTrackFxPre": "slot"
// and "isPre".
void ExecuteSetTrackEqRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteSetTrackFxRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteSetTrackFxPreRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
