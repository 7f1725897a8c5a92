#pragma once
// Requests of the page that route a track's audio and MIDI and set how its live input is
// heard: device input and output channels, another track or the master bus as internal input,
// the MIDI input device and output mode, the monitor level and the monitor style. Each handler
// posts one command and the track's state refresh and answers at once; the core applies,
// replaces or ignores what the handler does not check against the hardware. A member of a type
// the handler cannot read is answered "ok" false (the member's own refusal, else
// "invalidRequest") with nothing posted. UI thread.
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// "setTrackInputChannels" (refused for Return and MIDI tracks) and "setTrackOutputChannels":
// "channels", an array of numbers or booleans read as channel numbers (saturated to the int
// range, fractions cut), repeated in every reply.
void ExecuteSetTrackInputChannelsRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteSetTrackOutputChannelsRequest(platform::WebView* webView, const nlohmann::json& request);
// "track:setInternalInputRouting": "sourceTrackId" (a track, "master" or -2, or none) and
// "tapPoint"; posted for any non-negative "trackId" without looking the track up.
void ExecuteSetTrackInternalInputRoutingRequest(platform::WebView* webView, const nlohmann::json& request);

// "setTrackMidiInputDevice": "deviceName" and "deviceId" settled against PortMidi's inputs.
// "setTrackMidiOutputMode": "mode" clamped to 0..3. Both take the engine's Song ("songNotAvailable"
// without one) and name the track by its t-position in their replies.
void ExecuteSetTrackMidiInputDeviceRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteSetTrackMidiOutputModeRequest(platform::WebView* webView, const nlohmann::json& request);

// "setTrackMon": the live monitor level 0..1 (0.5 when missing or not finite); refused for
// Return and MIDI tracks. "setTrackMonitorStyle": "mode" 0..2 and "autoBehavior" -2..1 (-2
// leaves the behaviour); refused for Return tracks.
void ExecuteSetTrackMonRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteSetTrackMonitorStyleRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
