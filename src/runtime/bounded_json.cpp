#include "runtime/bounded_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

namespace tw {

namespace {

using nlohmann::json;

// The library's document builder behind a depth count: an object or array that would open past
// the limit stops the parse before anything of it is built.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(json& root, int maxDepth) : builder_(root, false), maxDepth_(maxDepth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(json::string_t& value) { return builder_.string(value); }
  bool binary(json::binary_t& value) { return builder_.binary(value); }
  bool start_object(std::size_t elements) { return open() && builder_.start_object(elements); }
  bool key(json::string_t& value) { return builder_.key(value); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return open() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    syntaxMessage_ = error.what();
    return builder_.parse_error(position, token, error);
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& syntaxMessage() const { return syntaxMessage_; }

 private:
  bool open() {
    if (++depth_ <= maxDepth_) return true;
    tooDeep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  int maxDepth_;
  int depth_ = 0;
  bool tooDeep_ = false;
  std::string syntaxMessage_;
};

void SetDetail(std::string* detail, std::string text) {
  if (detail) *detail = std::move(text);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape (backslash, "u", four hex digits) at `at`, or -1 when none
// starts there.
int EscapedCodeUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

const char* JsonReadResultName(JsonReadResult result) {
  switch (result) {
    case JsonReadResult::kOk:
      return "ok";
    case JsonReadResult::kOpenFailed:
      return "openFailed";
    case JsonReadResult::kTooLarge:
      return "tooLarge";
    case JsonReadResult::kTooDeep:
      return "tooDeep";
    case JsonReadResult::kSyntaxError:
      break;
  }
  return "syntaxError";
}

bool RepairLoneSurrogateEscapes(std::string_view text, std::string& repaired) {
  // Only backslashes are looked at: outside a string one is a syntax error however it goes on,
  // and inside one it starts an escape, so stepping from escape to escape keeps in step with
  // the parser.
  bool copied = false;
  size_t at = 0;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '\\', text.size() - at);
    if (found == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    const int unit = EscapedCodeUnit(text, at);
    if (unit < 0) {
      at += 2;  // any other escape, an escaped backslash among them
      continue;
    }
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedCodeUnit(text, at + 6))) {
      at += 12;
      continue;
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      if (!copied) {
        repaired.assign(text);
        copied = true;
      }
      repaired.replace(at, 6, "\\ufffd");
    }
    at += 6;
  }
  return copied;
}

JsonReadResult ParseBoundedJson(std::string_view text, const JsonLimits& limits, json& out, JsonTrailingText trailing,
                                std::string* detail) {
  if (text.size() > limits.maxBytes) {
    SetDetail(detail, "larger than " + std::to_string(limits.maxBytes) + " bytes");
    return JsonReadResult::kTooLarge;
  }
  std::string repaired;
  if (RepairLoneSurrogateEscapes(text, repaired)) text = repaired;
  json root;
  DepthLimitedBuilder builder(root, limits.maxDepth);
  const bool parsed = json::sax_parse(text.data(), text.data() + text.size(), &builder, json::input_format_t::json,
                                      trailing == JsonTrailingText::kRefused);
  if (builder.tooDeep()) {
    SetDetail(detail, "nested deeper than " + std::to_string(limits.maxDepth));
    return JsonReadResult::kTooDeep;
  }
  if (!parsed) {
    SetDetail(detail, builder.syntaxMessage().empty() ? std::string("not JSON") : builder.syntaxMessage());
    return JsonReadResult::kSyntaxError;
  }
  out = std::move(root);
  return JsonReadResult::kOk;
}

JsonReadResult ReadBoundedFileText(const std::filesystem::path& path, size_t maxBytes, std::string& out) {
  // Opened without waiting, so that a fifo or device in a file's place cannot hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return JsonReadResult::kOpenFailed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return JsonReadResult::kOpenFailed;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return JsonReadResult::kTooLarge;
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  JsonReadResult result = JsonReadResult::kOk;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = JsonReadResult::kOpenFailed;
      break;
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (text.size() + static_cast<size_t>(n) > maxBytes) {
      result = JsonReadResult::kTooLarge;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (result == JsonReadResult::kOk) out = std::move(text);
  return result;
}

JsonReadResult ReadBoundedJsonFile(const std::filesystem::path& path, const JsonLimits& limits, json& out,
                                   JsonTrailingText trailing, std::string* detail) {
  std::string text;
  const JsonReadResult read = ReadBoundedFileText(path, limits.maxBytes, text);
  if (read != JsonReadResult::kOk) {
    SetDetail(detail, read == JsonReadResult::kTooLarge ? "larger than " + std::to_string(limits.maxBytes) + " bytes"
                                                        : std::string("cannot be read"));
    return read;
  }
  return ParseBoundedJson(text, limits, out, trailing, detail);
}

}  // namespace tw
