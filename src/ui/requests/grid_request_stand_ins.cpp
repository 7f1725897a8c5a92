/*
 * Answers five take requests without acting on them. Each handler ignores the request's members,
 * so a malformed request gets the same reply as a good one, and passes only its operation name on
 * to PostNotImplementedReply. No state is kept, so the order of calls does not matter.
 */
#include "ui/requests/grid_request_stand_ins.h"

#include "ui/host/not_implemented_reply.h"

namespace tw {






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










}  // namespace tw
