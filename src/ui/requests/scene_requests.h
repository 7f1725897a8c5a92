#pragma once
// Requests of the page about scenes, cells, layers, clips and the scene chain.
// Each handler answers the page itself; until the handlers are written each one replies "ok"
// false with "error" "notImplemented". UI thread.
#include <nlohmann/json.hpp>

#include "platform/web_view.h"
#include "ui/publish/session_init.h"

namespace tw {

// "addScene".
void ExecuteAddSceneRequest(platform::WebView* webView);
// "reorderScenes".
void ExecuteReorderScenesRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit);
// "copyScene".
void ExecuteCopySceneRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit);
// "deleteScene".
void ExecuteDeleteSceneRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit);
// "setSceneName".
void ExecuteSetSceneNameRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit);
// "spreadLastLayer".
void ExecuteSpreadLastLayerRequest(platform::WebView* webView, const nlohmann::json& request);
// "selectScene".
void ExecuteSelectSceneRequest(platform::WebView* webView, const nlohmann::json& request);
// "fireScene".
void ExecuteFireSceneRequest(platform::WebView* webView, const nlohmann::json& request);
// "setSceneChainState".
void ExecuteSetSceneChainStateRequest(platform::WebView* webView, const nlohmann::json& request);
// "setSceneChainPaused".
void ExecuteSetSceneChainPausedRequest(platform::WebView* webView, const nlohmann::json& request);
// "rewindSceneChain".
void ExecuteRewindSceneChainRequest(platform::WebView* webView);
// "fireSceneChain".
void ExecuteFireSceneChainRequest(platform::WebView* webView);
// "fireSceneChainStep".
void ExecuteFireSceneChainStepRequest(platform::WebView* webView, const nlohmann::json& request);
// "recordScene".
void ExecuteRecordSceneRequest(platform::WebView* webView, const nlohmann::json& request);
// "stopScene".
void ExecuteStopSceneRequest(platform::WebView* webView, const nlohmann::json& request);
// "selectChild".
void ExecuteSelectChildRequest(platform::WebView* webView, const nlohmann::json& request);
// "layerDnD".
void ExecuteLayerDnDRequest(platform::WebView* webView, const nlohmann::json& request);
// "setSceneChainIds".
void ExecuteSetSceneChainIdsRequest(platform::WebView* webView, const nlohmann::json& request);
// "midiClip:get".
void ExecuteMidiClipGetRequest(platform::WebView* webView, const nlohmann::json& request);
// "midiClip:setNotes".
void ExecuteMidiClipSetNotesRequest(platform::WebView* webView, const nlohmann::json& request);
// "midiPreviewNote".
void ExecuteMidiPreviewNoteRequest(platform::WebView* webView, const nlohmann::json& request);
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
// "requestLayerWaveform".
void ExecuteRequestLayerWaveformRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:delete".
void ExecuteLayerDeleteRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:deleteBatch".
void ExecuteLayerDeleteBatchRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:duplicate".
void ExecuteLayerDuplicateRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:spread".
void ExecuteLayerSpreadRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:setParam".
void ExecuteLayerSetParamRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:setRange".
void ExecuteLayerSetRangeRequest(platform::WebView* webView, const nlohmann::json& request);
// "layer:setWarpState".
void ExecuteLayerSetWarpStateRequest(platform::WebView* webView, const nlohmann::json& request);
// "requestLayerWarpState".
void ExecuteRequestLayerWarpStateRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
