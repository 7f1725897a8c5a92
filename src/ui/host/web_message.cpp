/*
 * Writes the host's messages to the page as JSON text and keeps account of requests that still
 * wait for their end. A posted object gets a sequence number unless it has one, is written into a
 * buffer reused by the thread and goes to the view. A request with an id gets a ticket whose
 * closing posts a last receipt, "done" or "dropped"; parking the ticket keeps it open beyond its
 * dispatch until it is taken back or released. The session generation noted at opening tells
 * whether the session changed meanwhile.
 */
#include "ui/host/web_message.h"
#include "ui/host/web_message_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "runtime/bounded_json.h"
#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/paths.h"
#include "bus/ui_buses.h"

namespace tw {
namespace {

std::atomic<uint64_t> g_sessionGeneration{0};
// Holds the last number given out; users add 1 to what fetch_add returns, so the first stamp is 1.
std::atomic<uint64_t> g_uiStateSeq{0};

// True when the library would write the bytes unchanged: printable ASCII without a quote or a
// backslash.
bool IsPlain(std::string_view text) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte <= 0x7E; ++byte) plain[static_cast<size_t>(byte)] = byte != '"' && byte != '\\';
    return plain;
  }();
  for (const char c : text) {
    // The cast is needed because char may be signed: byte 0xC3 would otherwise give a negative
    // index.
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

constexpr std::string_view kUiStateSeqKey = "uiStateSeq";

// The longest type or id read from a request that is not read whole, far past any the page
// sends: a type that long names no request, and a receipt never repeats more.
constexpr size_t kEnvelopeMemberBytes = 1024;

}  // namespace

bool ReadWebRequestEnvelope(std::string_view text, std::string& type, std::string& requestId) {
  using Found = JsonTopLevelString::Found;
  // The code below picks members by place in this array, so the order matters: type, bridge id,
  // plain id.
  JsonTopLevelString members[] = {{"type", kEnvelopeMemberBytes},
                                  {"_hostBridgeRequestId", kEnvelopeMemberBytes},
                                  {"requestId", kEnvelopeMemberBytes}};
  // On failure `type` and `requestId` keep what they held.
  if (!ReadJsonTopLevelStrings(text, members)) return false;
  type = members[0].found == Found::kString ? members[0].value : std::string();
  // As ReadWebRequestId: the first member that is a string is the id, even one too long to read.
  const JsonTopLevelString& id = members[1].found == Found::kString || members[1].found == Found::kTooLong
                                     ? members[1]
                                     : members[2];
  // An id that was too long gives an empty one, and an empty id gets no ticket and no receipt.
  requestId = id.found == Found::kString ? id.value : std::string();
  return true;
}

// Plain ASCII strings are copied in one step; strings that need any escaping or UTF-8 checking,
// and anything unusual, go through the library's own serialiser, so the text never differs from
// its dump with invalid UTF-8 replaced.
WebMessageWriter::WebMessageWriter(std::string& out) : out_(out) { out_.clear(); }

WebMessageWriter::~WebMessageWriter() = default;

// Puts the comma before an element. `open_` has one entry per open container, 0 until its first
// element: in [1,2] the 1 finds 0 and sets it to 1, so the 2 gets a comma. A value right after a
// key follows the colon, so it only clears the flag.
void WebMessageWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back() != 0) out_.push_back(',');
  open_.back() = 1;
}

void WebMessageWriter::beginObject() {
  separate();
  out_.push_back('{');
  open_.push_back(0);
}

void WebMessageWriter::endObject() {
  // Reached with the stamp still pending when no key sorted after it. It must be written before
  // the pop, while the outermost object still counts as open.
  if (open_.size() == 1 && stampPending_) writeStamp();
  open_.pop_back();
  out_.push_back('}');
}

void WebMessageWriter::beginArray() {
  separate();
  out_.push_back('[');
  open_.push_back(0);
}

void WebMessageWriter::endArray() {
  open_.pop_back();
  out_.push_back(']');
}

void WebMessageWriter::writeStamp() {
  // Cleared so that no later key, nor the end of the object, writes a second stamp.
  stampPending_ = false;
  key(kUiStateSeqKey);
  value(g_uiStateSeq.fetch_add(1, std::memory_order_relaxed) + 1);
}

void WebMessageWriter::key(std::string_view name) {
  // Puts the stamp where a sorted object would have it: after "type" and before "zoom". This needs
  // the caller to give the outermost keys in ascending order. Nested objects have a deeper `open_`
  // and are not stamped.
  if (stampPending_ && open_.size() == 1 && name > kUiStateSeqKey) writeStamp();
  separate();
  if (IsPlain(name)) {
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  } else {
    // The library's dump writes the quotes itself, so only the colon is added.
    library().dump(nlohmann::json(name), false, false, 0);
    out_.push_back(':');
  }
  afterKey_ = true;
}

void WebMessageWriter::null() {
  separate();
  out_.append("null");
}

void WebMessageWriter::value(bool flag) {
  separate();
  out_.append(flag ? "true" : "false");
}

void WebMessageWriter::value(std::string_view text) {
  separate();
  if (IsPlain(text)) {
    out_.push_back('"');
    out_.append(text);
    out_.push_back('"');
  } else {
    library().dump(nlohmann::json(text), false, false, 0);
  }
}

void WebMessageWriter::writeSigned(int64_t number) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out_.append(digits, result.ptr);
}

void WebMessageWriter::writeUnsigned(uint64_t number) {
  separate();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out_.append(digits, result.ptr);
}

void WebMessageWriter::writeFloat(double number) {
  separate();
  // JSON has no NaN or infinity; the library's dump writes null for them too.
  if (!std::isfinite(number)) {
    out_.append("null");
    return;
  }
  char digits[64];
  // The library's own conversion rather than the standard one, so the digits match its dump: 1.0
  // stays "1.0" and does not become "1".
  char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, number);
  out_.append(digits, end);
}

void WebMessageWriter::write(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      writeObject(value);
      return;
    case nlohmann::json::value_t::array:
      writeArray(value);
      return;
    case nlohmann::json::value_t::string:
      // The parameter hides the method of the same name, hence this->.
      this->value(std::string_view(value.get_ref<const std::string&>()));
      return;
    case nlohmann::json::value_t::boolean:
      this->value(value.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      writeSigned(value.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      writeUnsigned(value.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      writeFloat(value.get<double>());
      return;
    case nlohmann::json::value_t::null:
      null();
      return;
    default:
      // Binary and discarded values end up here; the library does not know of the comma, so it is
      // placed first.
      separate();
      library().dump(value, false, false, 0);
      return;
  }
}

void WebMessageWriter::writeObject(const nlohmann::json& value) {
  beginObject();
  // The library's default object iterates in key order, which is the order key() relies on to
  // place a stamp.
  for (auto member = value.begin(); member != value.end(); ++member) {
    key(member.key());
    write(member.value());
  }
  endObject();
}

void WebMessageWriter::writeArray(const nlohmann::json& value) {
  beginArray();
  for (const nlohmann::json& element : value) write(element);
  endArray();
}

WebMessageWriter::LibrarySerializer& WebMessageWriter::library() {
  if (!library_) {
    // Made at the first string that needs it. It appends to the same `out_` as the direct path, so
    // both kinds of output stay in order.
    library_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ', nlohmann::json::error_handler_t::replace);
  }
  return *library_;
}

std::string& WebMessageTextBuffer() {
  // One text buffer per thread, reused: a run of the pump posts a few hundred messages and the
  // buffer keeps the capacity of the largest.
  thread_local std::string text;
  return text;
}

uint64_t GetMainShellSessionGeneration() { return g_sessionGeneration.load(std::memory_order_acquire); }

uint64_t AdvanceMainShellSessionGeneration() {
  // fetch_add returns the old number, so 1 is added to return the generation now current.
  return g_sessionGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool IsMainShellSessionGenerationCurrent(uint64_t g) {
  // 0 stands for no session and is never current, even before the first advance, when the counter
  // itself is 0.
  return g != 0 && g == g_sessionGeneration.load(std::memory_order_acquire);
}

std::string SerializeWebMessage(const nlohmann::json& message) noexcept {
  std::string text;
  SerializeWebMessageInto(message, text);
  return text;
}

void SerializeWebMessageInto(const nlohmann::json& message, std::string& out) noexcept {
  try {
    // The writer's constructor empties `out`, so a reused buffer keeps its capacity but none of
    // its old text.
    WebMessageWriter(out).write(message);
  } catch (const std::bad_alloc&) {
    // Only running out of memory gets here; the page then gets a harmless null.
    out.assign("null");
  }
}

nlohmann::json StampUiStateSeq(const nlohmann::json& message) {
  nlohmann::json copy = message;
  // A message that already has a number keeps it and uses up no new one. PostJsonToWebView tests
  // the same, so a copy stamped here is not numbered again when posted.
  if (copy.is_object() && !copy.contains("uiStateSeq")) {
    copy["uiStateSeq"] = g_uiStateSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return copy;
}

void PostJsonToWebView(platform::WebView* webView, nlohmann::json message) {
  // Left before the stamp, so a missing view uses up no number.
  if (webView == nullptr) return;
  if (message.is_object() && !message.contains("uiStateSeq")) {
    message["uiStateSeq"] = g_uiStateSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  std::string& text = WebMessageTextBuffer();
  SerializeWebMessageInto(message, text);
  webView->PostWebMessageAsJson(text);
}

std::string ReadWebRequestId(const nlohmann::json& request) {
  if (!request.is_object()) return {};
  auto it = request.find("_hostBridgeRequestId");
  if (it != request.end() && it->is_string()) return it->get<std::string>();
  it = request.find("requestId");
  if (it != request.end() && it->is_string()) return it->get<std::string>();
  return {};
}

std::string EchoText(std::string_view text) { return std::string(CutUtf8(text, kReplyEchoLimitBytes)); }

void PostCommandReceipt(platform::WebView* webView, std::string_view requestId, std::string_view commandType,
                        bool ok, const char* phase, const char* error) {
  // Without an id the page could not tell which request the receipt answers.
  if (webView == nullptr || requestId.empty()) return;
  // The id goes out under both names that ReadWebRequestId accepts. Only the command type is
  // shortened; the id must come back whole to be matched.
  nlohmann::json receipt = {{"type", "commandAck"},
                            {"_hostBridgeRequestId", std::string(requestId)},
                            {"requestId", std::string(requestId)},
                            {"commandType", EchoText(commandType)},
                            {"ok", ok},
                            {"phase", phase != nullptr ? phase : "received"}};
  if (error != nullptr && error[0] != '\0') receipt["error"] = error;
  PostJsonToWebView(webView, std::move(receipt));
}

WebRequestTicketPtr OpenWebRequest(const WebViewPtr& view, const std::string& requestId, const std::string& type) {
  if (requestId.empty()) return nullptr;
  const uint64_t generation = GetMainShellSessionGeneration();
  // The callback holds its own reference to the view, so the view lasts as long as the ticket may
  // need it. The generation is copied now and compared at closing: opened in 4 and closed in 5
  // gives "sessionChanged", which goes before the ticket's own reason.
  return std::make_shared<WebRequestTicket>(requestId, type, [view, generation](const WebRequestTicket& ticket) {
    const char* dropped = GetMainShellSessionGeneration() != generation ? "sessionChanged" : ticket.droppedReason();
    if (dropped != nullptr) {
      TW_LOG(2, 2) << "[DIAG] WebRequestDropped request=" << ticket.type() << " reason=" << dropped << '\n';
      PostCommandReceipt(view.get(), ticket.id(), ticket.type(), false, "dropped", dropped);
    } else {
      PostCommandReceipt(view.get(), ticket.id(), ticket.type(), true, "done");
    }
  });
}

namespace {

struct ParkedWebRequest {
  WebRequestTicketPtr ticket;
  uint64_t projectGeneration;
};

// UI thread only.
std::vector<ParkedWebRequest>& ParkedWebRequests() {
  static std::vector<ParkedWebRequest> parked;
  return parked;
}

template <class Release>
void ReleaseParkedWebRequestsIf(Release release) {
  auto& parked = ParkedWebRequests();
  if (parked.empty()) return;
  // Tickets are collected here because letting go of a last reference inside the loop could run
  // the closing callback while the list is being changed.
  std::vector<WebRequestTicketPtr> released;
  for (auto it = parked.begin(); it != parked.end();) {
    if (!release(*it)) {
      ++it;
      continue;
    }
    // The reason must be noted before the ticket can close, since the callback reads it to choose
    // between "done" and "dropped".
    it->ticket->noteDropped("requestDropped");
    released.push_back(std::move(it->ticket));
    it = parked.erase(it);
  }
  // They close here, once the keeping is consistent again.
  released.clear();
}

}  // namespace

void ParkCurrentWebRequest(uint64_t projectGeneration) {
  const WebRequestTicketPtr& request = CurrentWebRequest();
  // A ticket already closed has nothing left to wait for. The entry holds a shared reference,
  // which keeps the ticket open after its dispatch ends.
  if (request && request->open()) ParkedWebRequests().push_back({request, projectGeneration});
}

WebRequestTicketPtr TakeParkedWebRequest(const std::string& requestId) {
  auto& parked = ParkedWebRequests();
  for (auto it = parked.begin(); it != parked.end(); ++it) {
    if (it->ticket->id() != requestId) continue;
    // Moved out before the erase, which would otherwise drop the list's reference. The caller now
    // holds it, and no drop reason has been noted.
    WebRequestTicketPtr ticket = std::move(it->ticket);
    parked.erase(it);
    return ticket;
  }
  return nullptr;
}

void ReleaseParkedWebRequests(uint64_t projectGeneration) {
  // Keeps the requests parked under the given generation and drops those of every other, older or
  // newer.
  ReleaseParkedWebRequestsIf([&](const ParkedWebRequest& p) { return p.projectGeneration != projectGeneration; });
}

void ReleaseAllParkedWebRequests() {
  ReleaseParkedWebRequestsIf([](const ParkedWebRequest&) { return true; });
}

void PostWebAckReply(platform::WebView* webView, std::string_view op, nlohmann::json payload) {
  if (webView == nullptr) return;
  nlohmann::json reply = {{"type", "ack"}, {"op", std::string(op)}};
  WebRequestTicket* request = CurrentWebRequest().get();
  // The id is added only when the ticket grants this reply the claim; otherwise the ack still goes
  // out, but without it.
  const std::string requestId = request != nullptr && request->claimFinalReply() ? request->id() : std::string();
  auto addId = [&] {
    if (!requestId.empty() && !reply.contains("_hostBridgeRequestId")) reply["_hostBridgeRequestId"] = requestId;
  };
  addId();
  if (payload.is_object()) {
    // Payload members overwrite those already in the reply, so a payload with its own "op" or
    // "type" wins. The values are moved out, which is fine as `payload` is the function's own
    // copy.
    for (auto& [key, value] : payload.items()) reply[key] = std::move(value);
    addId();
  } else if (!payload.is_null() && !(payload.is_array() && payload.empty())) {
    reply["payload"] = std::move(payload);
  }
  PostJsonToWebView(webView, std::move(reply));
}

nlohmann::json BuildUiBusStatsJson() {
  return {{"cmdDropped", CoreCommandQueueDroppedCount()}, {"evtDropped", GetUiBusDropCounters()}};
}

// Replaces a "uiBus" already there. `reply` must be an object or null, since the library throws
// when another type is indexed by name.
void AttachUiBusStats(nlohmann::json& reply) { reply["uiBus"] = BuildUiBusStatsJson(); }

}  // namespace tw
