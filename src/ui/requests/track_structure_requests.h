#pragma once
// Requests of the page that change the track list or the selection: add (the new track built
// here, off the core thread), delete (one or a batch), duplicate, reorder, change the quantize
// mode (with larger layer pools built here when the mode needs them), convert a MIDI track to
// audio, and select, step and report the selected track. Structure changes reach the page as a
// new session snapshot once the core has applied them. A member of a type the handler cannot
// read is answered "ok" false ("invalidRequest") with nothing posted. UI thread.
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// "addTrack": "quantizeMode" (clamped to 0..3), "isRecordMonitor", "contentType" (1 MIDI),
// "insertIndex" or "insertAfterIndex"; replies the proposed id as "trackIdInt".
void ExecuteAddTrackRequest(platform::WebView* webView, const nlohmann::json& request);
// "deleteTrack": one track by "trackId" and/or "trackIndex", or a batch by "trackIds" and
// "internalTrackIds" (Return tracks and unknown names skipped and reported).
void ExecuteDeleteTrackRequest(platform::WebView* webView, const nlohmann::json& request);
// "duplicateTrack" ("insertIndex", negative: after the source; the reply's "insertIndex" is the
// place the copy takes, before the Returns as for an added track) and "reorderTracks"
// ("fromIndex", "toIndex").
void ExecuteDuplicateTrackRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteReorderTracksRequest(platform::WebView* webView, const nlohmann::json& request);
// "convertTrackToQModeMulti" and "setTrackQuantizeMode" (the reply's "op" follows "type"):
// "qMode" clamped to 0..3, 2 when missing.
void ExecuteConvertTrackToQModeMultiRequest(platform::WebView* webView, const nlohmann::json& request);
// "convertMidiTrackToAudio".
void ExecuteConvertMidiTrackToAudioRequest(platform::WebView* webView, const nlohmann::json& request);

// "selectTrack", "selectNextTrack", "selectPrevTrack" (the nearest non-Return track, without
// wrapping) and "getSelectedTrack".
void ExecuteSelectTrackRequest(platform::WebView* webView, const nlohmann::json& request);
void ExecuteSelectNextTrackRequest(platform::WebView* webView);
void ExecuteSelectPrevTrackRequest(platform::WebView* webView);
void ExecuteGetSelectedTrackRequest(platform::WebView* webView);

}  // namespace tw
