#pragma once
// Six requests the dispatcher turns into core commands itself: the undo-gesture brackets, the
// jump through the session history, a track's reverse mode and the two clip-pool requests.
// UI thread.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// "undoGestureBegin" / "undoGestureEnd": a non-zero unsigned "gestureId" is posted; never a reply.
void HandleUndoGestureRequest(const std::string& type, const nlohmann::json& request);
// "sessionHistoryJump": {"ok": posted} or "invalidHistoryRequest", "invalidStepCount",
// "invalidDirection".
void HandleSessionHistoryJumpRequest(platform::WebView* webView, const nlohmann::json& request);
// "track:setReverseMode": mode 0 or 1 on an existing track; else "invalidTrackOrMode".
void HandleTrackSetReverseModeRequest(platform::WebView* webView, const nlohmann::json& request);
// "clipsPool:requestState": replies only when the command could not be queued.
void HandleClipsPoolRequestStateRequest(platform::WebView* webView);
// "clipsPool:addToCell": replies only on failure ("invalidPoolClipDestination",
// "queueUnavailableOrFull").
void HandleClipsPoolAddToCellRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
