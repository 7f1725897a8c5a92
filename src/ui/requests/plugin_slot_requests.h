#pragma once
// Requests of the page about the insert slots of a track or of the master bus ("master" or
// "MASTER" in "trackId"): load a plug-in, eject, move, bypass, report the slots, toggle the
// editor window, and set the parameters of the built-in effects. The handlers check ids and
// ranges (a track id that names no track is left to the core), post one command and answer at
// once; the slots' state follows as "pluginSlotsChanged". A member of a type the handler cannot
// read is answered with the handler's own refusal code, nothing posted. UI thread.
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// "trackLoadPlugin": "slot", "path" (a built-in effect id "native:..." or a plug-in file) and
// "openWindowWhenReady". A VST2 path whose disabled library entry has an enabled VST3 twin is
// redirected to the twin (with the preference preferVst3OverVst2); a ".dll" is refused
// "vst2Disabled"; a plug-in file must pass the plug-in path policy the slot holder applies
// ("pluginPathNotAllowed"), so the page can have no other shared object loaded. A path longer
// than the system takes is refused "pathTooLong" before anything looks at it; the reply repeats
// the path no further than an echo (EchoText).
void ExecuteTrackLoadPluginRequest(platform::WebView* webView, const nlohmann::json& request);

// "trackEjectPlugin", "trackMovePlugin" ("fromTrackId", "fromSlot", "toTrackId", "toSlot",
// "copy"), "trackSetPluginBypass" ("bypassed"), "trackRequestPluginSlots" and
// "trackTogglePluginWindow".
void ExecuteTrackEjectPluginRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackMovePluginRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackSetPluginBypassRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackRequestPluginSlotsRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackTogglePluginWindowRequest(platform::WebView* webView, const nlohmann::json& request);

// "trackSetNative<Effect>Parameter": "slot", "parameter", "instanceId" (the effect instance the
// page means) and a finite "value"; replies {"ok"} (and the effect's refusal code). The mastering
// request also takes "resetLoudness" and must carry the open project's "sessionGeneration".
void ExecuteTrackSetNativeFilterParameterRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackSetNativeReverbParameterRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackSetNativeDelayParameterRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackSetNativeEqParameterRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackSetNativePhaserParameterRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackSetNativeChorusParameterRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackSetNativeFlangerParameterRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackSetNativeGainParameterRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackSetNativeCompressorParameterRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackSetNativeMasteringParameterRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
