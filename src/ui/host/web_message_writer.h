#pragma once
// Writing the page's messages as text member by member, without building a JSON tree first.
// UI thread unless stated.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/web_view.h"
#include "runtime/current_exception.h"
#include "runtime/log.h"

namespace tw {

// The one JSON text writer behind SerializeWebMessage. It writes a whole tree (write) or a
// message member by member straight from its record, without building a tree first; either
// way the text is byte for byte what SerializeWebMessage gives for the same tree. Members of an
// object must be given in ascending key order, the order the serialiser writes a tree's
// members in, and each key once. Values take the forms the tree would hold them in: signed
// integers, unsigned integers, floating point (written as double; not finite gives null),
// booleans, strings (bad UTF-8 repaired) and null. May throw std::bad_alloc.
class WebMessageWriter {
 public:
  // Clears `out` (its capacity kept) and writes into it.
  explicit WebMessageWriter(std::string& out);
  ~WebMessageWriter();
  WebMessageWriter(const WebMessageWriter&) = delete;
  WebMessageWriter& operator=(const WebMessageWriter&) = delete;

  // The top-level object gets "uiStateSeq" with the next value of the process-wide counter in
  // its place among the members (the value is drawn when it is written). The message must not
  // carry a "uiStateSeq" of its own.
  void stampUiStateSeq() { stampPending_ = true; }

  void write(const nlohmann::json& value);
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view key);
  void null();
  void value(bool flag);
  void value(std::string_view text);
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(const char* text) { value(std::string_view(text)); }
  void value(std::nullptr_t) { null(); }
  template <class Number, std::enable_if_t<std::is_arithmetic_v<Number> || std::is_enum_v<Number>, int> = 0>
  void value(Number number) {
    if constexpr (std::is_enum_v<Number>) {
      value(static_cast<std::underlying_type_t<Number>>(number));
    } else if constexpr (std::is_same_v<Number, bool>) {
      value(static_cast<bool>(number));
    } else if constexpr (std::is_floating_point_v<Number>) {
      writeFloat(static_cast<double>(number));
    } else if constexpr (std::is_signed_v<Number>) {
      writeSigned(static_cast<int64_t>(number));
    } else {
      writeUnsigned(static_cast<uint64_t>(number));
    }
  }
  template <class Value>
  void member(std::string_view name, const Value& v) {
    key(name);
    value(v);
  }

 private:
  using LibrarySerializer = nlohmann::detail::serializer<nlohmann::json>;

  void separate();
  void writeSigned(int64_t number);
  void writeUnsigned(uint64_t number);
  void writeFloat(double number);
  void writeObject(const nlohmann::json& value);
  void writeArray(const nlohmann::json& value);
  void writeStamp();
  LibrarySerializer& library();

  std::string& out_;
  std::optional<LibrarySerializer> library_;
  std::string open_;  // one entry per open container: 1 once it holds an element
  bool afterKey_ = false;
  bool stampPending_ = false;
};

// This thread's text buffer for posted messages, shared with PostJsonToWebView. Internal to
// PostWebMessageText.
std::string& WebMessageTextBuffer();

// Writes a message with `writeMessage(WebMessageWriter&)` (which writes the whole value, an
// object with its members in ascending key order) into this thread's reused text buffer,
// stamps it as PostJsonToWebView would and hands the text to the view. Nothing without a view
// (and then no stamp is used). When the text cannot be written (out of memory) the page gets
// "null", as from PostJsonToWebView.
template <class WriteMessage>
void PostWebMessageText(platform::WebView* webView, WriteMessage&& writeMessage) {
  if (webView == nullptr) return;
  std::string& text = WebMessageTextBuffer();
  try {
    WebMessageWriter writer(text);
    writer.stampUiStateSeq();
    writeMessage(writer);
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] WebMessageWriteError message=" << CurrentExceptionMessage() << '\n';
    text.assign("null");
  }
  webView->PostWebMessageAsJson(text);
}

}  // namespace tw
