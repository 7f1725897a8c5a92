#pragma once
// Requests of the page about layers, MIDI clips, waveforms and record-monitor takes whose
// handlers are not written yet: each replies "ok" false with "error" "notImplemented". UI thread.
#include <nlohmann/json.hpp>

#include "platform/web_view.h"

namespace tw {

// "requestRmTakes".
void ExecuteRequestRmTakesRequest(platform::WebView* webView, const nlohmann::json& request);
// "requestRmTakeWaveform".
void ExecuteRequestRmTakeWaveformRequest(platform::WebView* webView, const nlohmann::json& request);
// "rmTakeDelete".
void ExecuteRmTakeDeleteRequest(platform::WebView* webView, const nlohmann::json& request);
// "rmTakePromoteToCell".
void ExecuteRmTakePromoteToCellRequest(platform::WebView* webView, const nlohmann::json& request);
// "rmTakeAuditionExternal".
void ExecuteRmTakeAuditionExternalRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
