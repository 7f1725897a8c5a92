/*
 * Sends JSON messages to the page and keeps two process-wide counters, one for the shell session
 * and one for message order. Receipts and ack replies are built as objects and go through
 * PostJsonToWebView, which stamps a sequence number, serializes and posts. Replies carry the id of
 * the request they answer, so the page can match them.
 */
#include "ui/web_message.h"

#include <exception>

#include "app/runtime/paths.h"
#include "core/bus/ui_buses.h"

namespace tw {
namespace {

std::atomic<uint64_t> g_sessionGeneration{0};
std::atomic<uint64_t> g_uiStateSeq{0};

}  // namespace

uint64_t GetMainShellSessionGeneration() { return g_sessionGeneration.load(std::memory_order_acquire); }

// Returns the new generation. The first call gives 1, which leaves 0 to mean that no session has
// begun.
uint64_t AdvanceMainShellSessionGeneration() {
  return g_sessionGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool IsMainShellSessionGenerationCurrent(uint64_t g) {
  // Zero is refused even while the counter is still 0, so a caller that never got a generation
  // does not pass as current.
  return g != 0 && g == g_sessionGeneration.load(std::memory_order_acquire);
}

std::string SerializeWebMessage(const nlohmann::json& message) noexcept {
  try {
    // The replace handler puts a substitute character in place of invalid UTF-8, where the default
    // handler would throw and lose the whole message.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    // Only running out of memory gets here; the page then gets a harmless null.
    return "null";
  }
}

nlohmann::json StampUiStateSeq(const nlohmann::json& message) {
  nlohmann::json copy = message;
  // A number already present is kept, so stamping twice does no harm. Values that are not objects
  // pass through unstamped and use up no number.
  if (copy.is_object() && !copy.contains("uiStateSeq")) {
    copy["uiStateSeq"] = g_uiStateSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return copy;
}

void PostJsonToWebView(platform::WebView* webView, const nlohmann::json& message) {
  // Tested before stamping, so a message with no view to go to leaves no gap in the sequence.
  if (webView == nullptr) return;
  webView->PostWebMessageAsJson(SerializeWebMessage(StampUiStateSeq(message)));
}

std::string ReadWebRequestId(const nlohmann::json& request) {
  if (!request.is_object()) return {};
  // The bridge's id wins over requestId; one that is not a string is passed over as if absent.
  auto it = request.find("_hostBridgeRequestId");
  if (it != request.end() && it->is_string()) return it->get<std::string>();
  it = request.find("requestId");
  if (it != request.end() && it->is_string()) return it->get<std::string>();
  return {};
}

void PostCommandReceipt(platform::WebView* webView, std::string_view requestId, std::string_view commandType,
                        bool ok, const char* phase, const char* error) {
  // Without an id the page could not match the receipt to a command, so none is sent.
  if (webView == nullptr || requestId.empty()) return;
  nlohmann::json receipt = {{"type", "commandAck"},
                            {"_hostBridgeRequestId", std::string(requestId)},
                            {"requestId", std::string(requestId)},
                            {"commandType", std::string(commandType)},
                            {"ok", ok},
                            {"phase", phase != nullptr ? phase : "received"}};
  if (error != nullptr && error[0] != '\0') receipt["error"] = error;
  PostJsonToWebView(webView, receipt);
}

void PostWebAckReply(platform::WebView* webView, std::string_view op, nlohmann::json payload) {
  nlohmann::json reply = {{"type", "ack"}, {"op", std::string(op)}};
  const std::string requestId = GetCurrentWebRequestId();
  auto addId = [&] {
    if (!requestId.empty() && !reply.contains("_hostBridgeRequestId")) reply["_hostBridgeRequestId"] = requestId;
  };
  addId();
  if (payload.is_object()) {
    // Payload keys are merged into the top level and replace equal ones, including type, op and
    // the request id.
    for (auto& [key, value] : payload.items()) reply[key] = std::move(value);
    addId();
  } else if (!payload.is_null() && !(payload.is_array() && payload.empty())) {
    reply["payload"] = std::move(payload);
  }
  PostJsonToWebView(webView, reply);
}

nlohmann::json BuildUiBusStatsJson() {
  return {{"cmdDropped", CoreCommandQueueDroppedCount()}, {"evtDropped", GetUiBusDropCounters()}};
}

void AttachUiBusStats(nlohmann::json& reply) { reply["uiBus"] = BuildUiBusStatsJson(); }

}  // namespace tw
