/*
 * Answers the page's requests for native effect parameters and plug-in slots with a fixed refusal.
 * The handlers share one shape: the request is left unread, and PostNotImplementedReply gets the
 * request's name. No track is looked up and no command is posted, so a malformed request gets the
 * same answer as a well-formed one.
 */
#include "ui/requests/track_request_stand_ins.h"

#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/not_implemented_reply.h"

namespace tw {

void ExecuteTrackSetNativeDelayParameterRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  // The name tells the page which request is being answered, so a handler copied from this one
  // needs its own string here.
  PostNotImplementedReply(webView, "trackSetNativeDelayParameter");
}

void ExecuteTrackSetNativeEqParameterRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackSetNativeEqParameter");
}

void ExecuteTrackSetNativePhaserParameterRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackSetNativePhaserParameter");
}

void ExecuteTrackSetNativeChorusParameterRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackSetNativeChorusParameter");
}

void ExecuteTrackSetNativeFlangerParameterRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackSetNativeFlangerParameter");
}

// Separate from "setTrackGain", which belongs to the mixer requests and sets the gain of the
// track's channel strip.
void ExecuteTrackSetNativeGainParameterRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackSetNativeGainParameter");
}

void ExecuteTrackSetNativeCompressorParameterRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackSetNativeCompressorParameter");
}

void ExecuteTrackSetNativeMasteringParameterRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackSetNativeMasteringParameter");
}

void ExecuteTrackSetNativeReverbParameterRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackSetNativeReverbParameter");
}

void ExecuteTrackSetNativeFilterParameterRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackSetNativeFilterParameter");
}

void ExecuteTrackLoadPluginRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackLoadPlugin");
}

// The page asks for data here, yet it gets the refusal and no list of slots.
void ExecuteTrackRequestPluginSlotsRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackRequestPluginSlots");
}

void ExecuteTrackEjectPluginRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackEjectPlugin");
}

void ExecuteTrackSetPluginBypassRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackSetPluginBypass");
}

void ExecuteTrackMovePluginRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackMovePlugin");
}

// No window is opened or closed, so the page should not take this reply as a change of state.
void ExecuteTrackTogglePluginWindowRequest(platform::WebView* webView, const nlohmann::json& request) {
  (void)request;
  PostNotImplementedReply(webView, "trackTogglePluginWindow");
}

}  // namespace tw
