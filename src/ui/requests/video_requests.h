#pragma once
// The window recording, live stream and manual publish requests, carried out by the
// dispatcher around the video capture service. They answer with state messages; the one "ack"
// is the refusal of a "videoCapture:configure" whose folder is a path longer than the system
// takes ("ok" false, "error" "pathTooLong"), which changes nothing. UI thread.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// "youtube:publish", "youtubeLive:start|stop|status", "videoCapture:openFolder|browseFolder|
// start|stop|cancel|status|configure".
void HandleVideoWebRequest(platform::WebView* webView, const std::string& type, const nlohmann::json& request);

// The address opened for a manual upload.
inline constexpr const char* kVideoUploadPageUrl = "https://studio.youtube.com/";

}  // namespace tw
