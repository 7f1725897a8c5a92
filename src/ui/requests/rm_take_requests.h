#pragma once
// The page's requests on a record-monitor track's takes: list them ("rmTakesList"), send one
// take's waveform ("rmTakeWaveform"), delete a take from its track, put a take into a cell of an
// audio track as a new layer, and open a take's file with the desktop's handler. Delete and
// promote are answered later, from the core thread's outcome, by the event pump; the handlers
// answer only a malformed request or a full bus. UI thread.
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// "requestRmTakes": posts the track's "rmTakesList", then the "ack" with the number of take ids.
void ExecuteRequestRmTakesRequest(platform::WebView* webView, const nlohmann::json& request);
// "requestRmTakeWaveform": one "rmTakeWaveform" message for a take of the named track, with
// "error" on a failure; "maxPoints" (4096 when absent) is clamped to 256..8192.
void ExecuteRequestRmTakeWaveformRequest(platform::WebView* webView, const nlohmann::json& request);
// "rmTakeDelete": removes the take from its track's list; its file stays on disk.
void ExecuteRmTakeDeleteRequest(platform::WebView* webView, const nlohmann::json& request);
// "rmTakePromoteToCell": a new layer of the take's clip in cell "targetSceneId" of audio track
// "targetTrackId".
void ExecuteRmTakePromoteToCellRequest(platform::WebView* webView, const nlohmann::json& request);
// "rmTakeAuditionExternal": opens the take's file with the desktop's handler. Only a clip that
// is some track's take, whose file lies inside the private takes folder with every link
// followed, is opened (by that path); anything else answers "clip file not available on disk"
// and is logged.
void ExecuteRmTakeAuditionExternalRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
