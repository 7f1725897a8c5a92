#pragma once
// The page's transport, tempo, swing, time-stretch and metronome requests: each becomes one
// core command and is answered at once with whether it was queued (the outcome comes later as
// pushed state). UI thread.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// The sixteen transport and metronome types; true when `type` is one of them (whatever the
// outcome), false for any other type so that the dispatcher goes on.
bool ExecuteTransportAndMetronomeWebRequest(platform::WebView* webView, const std::string& type,
                                            const nlohmann::json& request);
// "metronome:importSound": asks for an audio file and stores it as the user click.
void ExecuteMetronomeImportSoundRequest(platform::WebView* webView);

}  // namespace tw
