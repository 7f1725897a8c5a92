#include "ui/requests/scene_requests.h"

#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/not_implemented_reply.h"

namespace tw {

void ExecuteAddSceneRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "addScene");
}

void ExecuteReorderScenesRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit) {
  (void)request;
  (void)sendSessionInit;
  PostNotImplementedReply(webView, "reorderScenes");
}

void ExecuteCopySceneRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit) {
  (void)request;
  (void)sendSessionInit;
  PostNotImplementedReply(webView, "copyScene");
}

void ExecuteDeleteSceneRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit) {
  (void)request;
  (void)sendSessionInit;
  PostNotImplementedReply(webView, "deleteScene");
}

void ExecuteSetSceneNameRequest(platform::WebView* webView, const nlohmann::json& request,
    const SessionInitCallback& sendSessionInit) {
  (void)request;
  (void)sendSessionInit;
  PostNotImplementedReply(webView, "setSceneName");
}




void ExecuteSpreadLastLayerRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "spreadLastLayer");
}

void ExecuteSelectSceneRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "selectScene");
}

void ExecuteFireSceneRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "fireScene");
}

void ExecuteSetSceneChainStateRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "setSceneChainState");
}

void ExecuteSetSceneChainPausedRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "setSceneChainPaused");
}

void ExecuteRewindSceneChainRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "rewindSceneChain");
}

void ExecuteFireSceneChainRequest(platform::WebView* webView) {
  PostNotImplementedReply(webView, "fireSceneChain");
}

void ExecuteFireSceneChainStepRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "fireSceneChainStep");
}

void ExecuteRecordSceneRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "recordScene");
}

void ExecuteStopSceneRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "stopScene");
}

void ExecuteSelectChildRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "selectChild");
}

void ExecuteLayerDnDRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "layerDnD");
}




void ExecuteSetSceneChainIdsRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "setSceneChainIds");
}

void ExecuteMidiClipGetRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "midiClip:get");
}

void ExecuteMidiClipSetNotesRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "midiClip:setNotes");
}

void ExecuteMidiPreviewNoteRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "midiPreviewNote");
}

void ExecuteRequestRmTakesRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "requestRmTakes");
}

void ExecuteRequestRmTakeWaveformRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "requestRmTakeWaveform");
}

void ExecuteRmTakeDeleteRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "rmTakeDelete");
}

void ExecuteRmTakePromoteToCellRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "rmTakePromoteToCell");
}

void ExecuteRmTakeAuditionExternalRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "rmTakeAuditionExternal");
}

void ExecuteRequestLayerWaveformRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "requestLayerWaveform");
}

void ExecuteLayerDeleteRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "layer:delete");
}

void ExecuteLayerDeleteBatchRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "layer:deleteBatch");
}

void ExecuteLayerDuplicateRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "layer:duplicate");
}

void ExecuteLayerSpreadRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "layer:spread");
}

void ExecuteLayerSetParamRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "layer:setParam");
}

void ExecuteLayerSetRangeRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "layer:setRange");
}

void ExecuteLayerSetWarpStateRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "layer:setWarpState");
}

void ExecuteRequestLayerWarpStateRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "requestLayerWarpState");
}

}  // namespace tw
