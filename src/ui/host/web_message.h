#pragma once
// The envelope of every message between the page and the host: receipts ("commandAck"),
// replies ("ack"), plain state messages, the "uiStateSeq" stamp, the bus drop counters, and the
// web view session counter that deferred work checks before it touches the page.
//
// Everything that reaches the page goes through PostJsonToWebView. UI thread unless stated.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

using WebViewPtr = std::shared_ptr<platform::WebView>;

// The web view session counter: advanced when the main window's web view session starts and
// again when it ends. Any thread.
uint64_t GetMainShellSessionGeneration();
// Advances the counter and returns the new value. UI thread.
uint64_t AdvanceMainShellSessionGeneration();
// True when g is non-zero and equals the counter: work captured under g may still act. Any
// thread.
bool IsMainShellSessionGenerationCurrent(uint64_t g);

// Compact JSON text with members in ascending key order and non-ASCII characters as UTF-8.
// Strings that are not valid UTF-8 are repaired (each bad sequence becomes U+FFFD); never
// throws (an object that cannot be written at all gives "null"). Any thread.
std::string SerializeWebMessage(const nlohmann::json& message) noexcept;
// The same text written into `out` (its earlier content replaced, its capacity kept).
void SerializeWebMessageInto(const nlohmann::json& message, std::string& out) noexcept;

// A copy of message; an object without "uiStateSeq" gets the next value of the process-wide
// counter (the first stamp is 1). Anything else is returned unchanged. Any thread.
nlohmann::json StampUiStateSeq(const nlohmann::json& message);

// Stamps the message, serialises it and hands it to the view. Nothing without a view (and then
// no stamp is used). Pass a message that is not needed afterwards by move to spare a copy.
void PostJsonToWebView(platform::WebView* webView, nlohmann::json message);

// The request id of a request: "_hostBridgeRequestId" when it is a string, else "requestId"
// when it is a string, else "". Any thread.
std::string ReadWebRequestId(const nlohmann::json& request);

// The "type" and request id (as ReadWebRequestId finds it) of a request text that is not read
// whole, being larger or deeper than a request may be: one pass over the text that keeps its
// top-level strings and builds nothing else. False when the text is not one JSON object (then
// `type` and `requestId` are unchanged). Any thread.
bool ReadWebRequestEnvelope(std::string_view text, std::string& type, std::string& requestId);

// Posts {"type":"commandAck", both id members, "commandType", "ok", "phase" (null:
// "received"), "error" (only when non-empty)}. Nothing without a view or an id.
void PostCommandReceipt(platform::WebView* webView, std::string_view requestId, std::string_view commandType,
                        bool ok, const char* phase = nullptr, const char* error = nullptr);

// Answers in the name of a request taken earlier: while it lives, replies of the calling thread
// carry `requestId` (empty: none), and the id before comes back at its end. Work that answers a
// request later (a posted stage, a prompt's answer) holds one, so that its reply carries the id
// of the request it answers and never that of the request being handled meanwhile.
class ScopedWebRequestId {
 public:
  explicit ScopedWebRequestId(const std::string& requestId);
  ~ScopedWebRequestId();
  ScopedWebRequestId(const ScopedWebRequestId&) = delete;
  ScopedWebRequestId& operator=(const ScopedWebRequestId&) = delete;

 private:
  std::string previous_;
};

// Posts {"type":"ack","op":op} with the payload merged in (an object, member by member with
// overwrite) or under "payload" (a string, number, boolean or non-empty array); null, {} and
// [] add nothing. The calling thread's request id is added unless the payload brings its own.
void PostWebAckReply(platform::WebView* webView, std::string_view op, nlohmann::json payload);

// {"cmdDropped": command bus drops, "evtDropped": event bus drops}. Any thread.
nlohmann::json BuildUiBusStatsJson();
// Sets reply["uiBus"] to BuildUiBusStatsJson(). Any thread.
void AttachUiBusStats(nlohmann::json& reply);

}  // namespace tw
