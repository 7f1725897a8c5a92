#pragma once
// Requests of the page about tracks, their mixer, routing and plug-in slots whose handlers are
// not written yet: each replies "ok" false with "error" "notImplemented". UI thread.
#include <nlohmann/json.hpp>

#include "platform/web_view.h"
#include "ui/publish/session_init.h"

namespace tw {

// "addTrack".
void ExecuteAddTrackRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit);
// "deleteTrack".
void ExecuteDeleteTrackRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit);
// "convertMidiTrackToAudio".
void ExecuteConvertMidiTrackToAudioRequest(platform::WebView* webView, const nlohmann::json& request);
// "duplicateTrack".
void ExecuteDuplicateTrackRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit);
// "reorderTracks".
void ExecuteReorderTracksRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit);
// "convertTrackToQModeMulti".
void ExecuteConvertTrackToQModeMultiRequest(platform::WebView* webView, const nlohmann::json& request);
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
// "selectTrack".
void ExecuteSelectTrackRequest(platform::WebView* webView, const nlohmann::json& request);
// "selectPrevTrack".
void ExecuteSelectPrevTrackRequest(platform::WebView* webView);
// "selectNextTrack".
void ExecuteSelectNextTrackRequest(platform::WebView* webView);
// "getSelectedTrack".
void ExecuteGetSelectedTrackRequest(platform::WebView* webView);

}  // namespace tw
