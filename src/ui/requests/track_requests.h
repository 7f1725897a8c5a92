#pragma once
// Requests of the page that act on one track as a whole: the on/off toggles, arming, the
// session-wide continuous overdub, the name and record-monitor settings, and fire, stop,
// clear, undo and redo. Each handler checks the request against the open session, posts its
// command to the core thread and answers at once with one "ack" that predicts the result; the
// applied state follows as "trackState". A request member of a type the handler cannot read is
// answered "ok" false ("invalidRequest") with nothing posted. UI thread.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "bus/core_command.h"
#include "platform/web_view.h"

namespace tw {

// The flag toggles: each posts a flip of the track's flag, which the core makes when it runs it,
// so that every press counts however fast they come, and replies with the value the press
// leaves under its own key ("muted", "solo", "pfl", "playLock", "autoSpread",
// "continuousOverdub", "enabled" for the three record-monitor options, "layersRandomPanning"):
// the opposite of what the presses before it leave (the track's ledger), or of the flag once
// the core has run them all. Refusals: "invalidTrackId", "songNotAvailable", "trackNotFound",
// "queueUnavailableOrFull" with that value unchanged (and "notSupportedForMidiTrack" for random
// panning on a MIDI track).
void ExecuteToggleTrackMuteRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteToggleTrackSoloRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteToggleTrackPflRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteToggleTrackPlayLockRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteToggleTrackAutoSpreadRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteToggleTrackContinuousOverdubRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteToggleTrackRmStartWithMasterRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteToggleTrackRmStartWithTransportRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteToggleTrackRmLinkStartRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteToggleTrackLayersRandomPanningRequest(platform::WebView* webView, const nlohmann::json& request);
// "toggleTrackReverse": an explicit boolean "reverse" sets instead of toggling; the layer option
// is true when "applyToAllLayers" or else "applyUniformToLayers" is the boolean true.
void ExecuteToggleTrackReverseRequest(platform::WebView* webView, const nlohmann::json& request);

// "toggleTrackArm": by "trackId", or "trackIndex" when "trackId" is missing or null; a flip, as
// the flag toggles. Arming under the "EXCLUSIVE" arm behaviour also disarms every other track
// that the presses before it leave armed. A return track is refused "returnTrackCannotBeArmed".
void ExecuteToggleTrackArmRequest(platform::WebView* webView, const nlohmann::json& request);
// Posts the arm command (a set or a flip) for its track and, once the bus took it, notes in the
// track's ledger that it leaves `armed` and posts the track's state refresh; false for a
// negative id or a refused post.
bool QueueTrackArmCommand(const cmd::TrackSetArmed& command, bool armed);
// "toggleGlobalContinuousOverdub": the Song switches continuous overdub for all its eligible
// tracks, choosing from what the presses before this one leave; replies {"ok"} only.
void ExecuteToggleGlobalContinuousOverdubRequest(platform::WebView* webView);
// "toggleTrackRecordMonitor": always refused; a track's record-monitor role is its kind.
void ExecuteToggleTrackRecordMonitorRequest(platform::WebView* webView, const nlohmann::json& request);

// "setTrackName": an empty name renames nothing and is answered "ok" true, "accepted" false.
void ExecuteSetTrackNameRequest(platform::WebView* webView, const nlohmann::json& request);
// "setTrackRmMaxRecordSeconds": "seconds" clamped to 1..3600, 120 when missing or unreadable.
void ExecuteSetTrackRmMaxRecordSecondsRequest(platform::WebView* webView, const nlohmann::json& request);
// "clearTrackRmCaptureIssue".
void ExecuteClearTrackRmCaptureIssueRequest(platform::WebView* webView, const nlohmann::json& request);

// "fireTrack" (with the page's "reqId" and "t0Ms" echoed and the host's receive time in the
// command), "stopTrack", "trackClear", "trackUndo" and "trackRedo"; the last three are followed
// by a state refresh. "trackClear" builds the track's empty cells before it posts the clear, and
// answers "preparationFailed" when that build fails.
void ExecuteFireTrackRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteStopTrackRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackClearRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackUndoRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteTrackRedoRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
