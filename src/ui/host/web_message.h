#pragma once
// The envelope of every message between the page and the host: receipts ("commandAck"),
// replies ("ack"), plain state messages, the "uiStateSeq" stamp, the bus drop counters, and the
// web view session counter that deferred work checks before it touches the page.
//
// Everything that reaches the page goes through PostJsonToWebView. UI thread unless stated.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"
#include "runtime/web_request_ticket.h"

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

// The "type" and request id (as ReadWebRequestId finds it) of a request text before it is read
// whole, or instead, being larger or deeper than a request may be: one pass over the text that
// builds no string but these two, read as the full parse reads them, of at most 1 KiB each as
// they decode (a longer one reads as ""). False when the text does not hold one JSON object
// (then `type` and `requestId` are unchanged). Any thread.
bool ReadWebRequestEnvelope(std::string_view text, std::string& type, std::string& requestId);

// The most bytes of a request's text that a reply repeats ("commandType", the identifiers a
// handler echoes): an echo only names the request, and a longer one would make the reply as
// large as whatever the page sent.
inline constexpr size_t kReplyEchoLimitBytes = 128;

// `text` cut to kReplyEchoLimitBytes on a character boundary (CutUtf8). Any thread.
std::string EchoText(std::string_view text);

// Posts {"type":"commandAck", both id members, "commandType" (EchoText), "ok", "phase" (null:
// "received"), "error" (only when non-empty)}. Nothing without a view or an id.
void PostCommandReceipt(platform::WebView* webView, std::string_view requestId, std::string_view commandType,
                        bool ok, const char* phase = nullptr, const char* error = nullptr);

// The ticket of a request with an id (null for an empty id), to be made the current request
// while it is dispatched: every "ack" posted while it is current, during the dispatch or in work
// carried on for it later, answers it, the first one under its id. When its last holder lets it
// go without a final reply (an "ack", or an "unhandled" or "error" receipt), a closing receipt
// goes to `view`: phase "done" with "ok" true when its work ran to its end without a reply of its
// own (a state message answered it, or nothing was to be answered), or phase "dropped" with "ok"
// false and "error" "sessionChanged" (the web view session changed since it arrived, or the
// prompt it waited on was withdrawn with its page) or "requestDropped" (a call queued for it
// never ran). UI thread.
WebRequestTicketPtr OpenWebRequest(const WebViewPtr& view, const std::string& requestId, const std::string& type);
// Keeps the current request, whose final reply the core thread gives later under its id (the
// deferred layer answers), until TakeParkedWebRequest finds it; `projectGeneration` is the Song's
// project session generation it was made under. Nothing without a current request.
void ParkCurrentWebRequest(uint64_t projectGeneration);
// The parked request of this id (the first parked), taken out of keeping; null when none.
WebRequestTicketPtr TakeParkedWebRequest(const std::string& requestId);
// Lets go of the requests parked under another project session generation: a new project drops
// the core's pending work, so no answer is coming for them (they close as dropped).
void ReleaseParkedWebRequests(uint64_t projectGeneration);
// Lets go of every parked request: their page's session has ended.
void ReleaseAllParkedWebRequests();

// Posts {"type":"ack","op":op} with the payload merged in (an object, member by member with
// overwrite) or under "payload" (a string, number, boolean or non-empty array); null, {} and
// [] add nothing. The first reply posted for the current request is its final reply and carries
// its id (unless the payload brings its own); any later one goes without. Nothing without a view.
void PostWebAckReply(platform::WebView* webView, std::string_view op, nlohmann::json payload);

// {"cmdDropped": command bus drops, "evtDropped": event bus drops}. Any thread.
nlohmann::json BuildUiBusStatsJson();
// Sets reply["uiBus"] to BuildUiBusStatsJson(). Any thread.
void AttachUiBusStats(nlohmann::json& reply);

}  // namespace tw
