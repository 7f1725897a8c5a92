#include "ui/host/web_message.h"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "runtime/paths.h"
#include "bus/ui_buses.h"

namespace tw {
namespace {

std::atomic<uint64_t> g_sessionGeneration{0};
std::atomic<uint64_t> g_uiStateSeq{0};

// Writes compact JSON text exactly as the JSON library's dump with invalid UTF-8 replaced, but
// straight into one buffer and with plain ASCII strings copied in one step. Strings that need
// any escaping or UTF-8 checking, and anything unusual, go through the library's own
// serialiser, so the text never differs from its dump.
class WebMessageWriter {
 public:
  explicit WebMessageWriter(std::string& out) : out_(out) { out_.clear(); }

  void write(const nlohmann::json& value) {
    switch (value.type()) {
      case nlohmann::json::value_t::object:
        writeObject(value);
        return;
      case nlohmann::json::value_t::array:
        writeArray(value);
        return;
      case nlohmann::json::value_t::string:
        writeString(value, value.get_ref<const std::string&>());
        return;
      case nlohmann::json::value_t::boolean:
        out_.append(value.get<bool>() ? "true" : "false");
        return;
      case nlohmann::json::value_t::number_integer:
        writeNumber(value.get<int64_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        writeNumber(value.get<uint64_t>());
        return;
      case nlohmann::json::value_t::number_float:
        writeFloat(value.get<double>());
        return;
      case nlohmann::json::value_t::null:
        out_.append("null");
        return;
      default:
        library().dump(value, false, false, 0);
        return;
    }
  }

 private:
  using LibrarySerializer = nlohmann::detail::serializer<nlohmann::json>;

  // True when the library would write the bytes unchanged: printable ASCII without a quote or
  // a backslash.
  static bool IsPlain(const std::string& text) {
    static constexpr auto kPlain = [] {
      std::array<bool, 256> plain{};
      for (int byte = 0x20; byte <= 0x7E; ++byte) plain[static_cast<size_t>(byte)] = byte != '"' && byte != '\\';
      return plain;
    }();
    for (const char c : text) {
      if (!kPlain[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }

  void writeString(const nlohmann::json& node, const std::string& text) {
    if (IsPlain(text)) {
      out_.push_back('"');
      out_.append(text);
      out_.push_back('"');
    } else {
      library().dump(node, false, false, 0);
    }
  }

  void writeKey(const std::string& key) {
    if (IsPlain(key)) {
      out_.push_back('"');
      out_.append(key);
      out_.append("\":");
    } else {
      library().dump(nlohmann::json(key), false, false, 0);
      out_.push_back(':');
    }
  }

  void writeObject(const nlohmann::json& value) {
    out_.push_back('{');
    bool first = true;
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (!first) out_.push_back(',');
      first = false;
      writeKey(member.key());
      write(member.value());
    }
    out_.push_back('}');
  }

  void writeArray(const nlohmann::json& value) {
    out_.push_back('[');
    bool first = true;
    for (const nlohmann::json& element : value) {
      if (!first) out_.push_back(',');
      first = false;
      write(element);
    }
    out_.push_back(']');
  }

  template <class Integer>
  void writeNumber(Integer number) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    out_.append(digits, result.ptr);
  }

  void writeFloat(double number) {
    if (!std::isfinite(number)) {
      out_.append("null");
      return;
    }
    char digits[64];
    char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, number);
    out_.append(digits, end);
  }

  LibrarySerializer& library() {
    if (!library_) {
      library_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ',
                       nlohmann::json::error_handler_t::replace);
    }
    return *library_;
  }

  std::string& out_;
  std::optional<LibrarySerializer> library_;
};

}  // namespace

uint64_t GetMainShellSessionGeneration() { return g_sessionGeneration.load(std::memory_order_acquire); }

uint64_t AdvanceMainShellSessionGeneration() {
  return g_sessionGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool IsMainShellSessionGenerationCurrent(uint64_t g) {
  return g != 0 && g == g_sessionGeneration.load(std::memory_order_acquire);
}

std::string SerializeWebMessage(const nlohmann::json& message) noexcept {
  std::string text;
  SerializeWebMessageInto(message, text);
  return text;
}

void SerializeWebMessageInto(const nlohmann::json& message, std::string& out) noexcept {
  try {
    WebMessageWriter(out).write(message);
  } catch (...) {
    // Only running out of memory gets here; the page then gets a harmless null.
    out.assign("null");
  }
}

nlohmann::json StampUiStateSeq(const nlohmann::json& message) {
  nlohmann::json copy = message;
  if (copy.is_object() && !copy.contains("uiStateSeq")) {
    copy["uiStateSeq"] = g_uiStateSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return copy;
}

void PostJsonToWebView(platform::WebView* webView, nlohmann::json message) {
  if (webView == nullptr) return;
  if (message.is_object() && !message.contains("uiStateSeq")) {
    message["uiStateSeq"] = g_uiStateSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  // One text buffer per thread, reused: a run of the pump posts a few hundred messages and the
  // buffer keeps the capacity of the largest.
  thread_local std::string text;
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

void PostCommandReceipt(platform::WebView* webView, std::string_view requestId, std::string_view commandType,
                        bool ok, const char* phase, const char* error) {
  if (webView == nullptr || requestId.empty()) return;
  nlohmann::json receipt = {{"type", "commandAck"},
                            {"_hostBridgeRequestId", std::string(requestId)},
                            {"requestId", std::string(requestId)},
                            {"commandType", std::string(commandType)},
                            {"ok", ok},
                            {"phase", phase != nullptr ? phase : "received"}};
  if (error != nullptr && error[0] != '\0') receipt["error"] = error;
  PostJsonToWebView(webView, std::move(receipt));
}

void PostWebAckReply(platform::WebView* webView, std::string_view op, nlohmann::json payload) {
  nlohmann::json reply = {{"type", "ack"}, {"op", std::string(op)}};
  const std::string requestId = GetCurrentWebRequestId();
  auto addId = [&] {
    if (!requestId.empty() && !reply.contains("_hostBridgeRequestId")) reply["_hostBridgeRequestId"] = requestId;
  };
  addId();
  if (payload.is_object()) {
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

void AttachUiBusStats(nlohmann::json& reply) { reply["uiBus"] = BuildUiBusStatsJson(); }

}  // namespace tw
