#include "runtime/bounded_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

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

// The most bytes of JSON text one byte of a decoded string is written with: an escape of six
// bytes ("\u0041") stands for as little as one.
constexpr size_t kMostTextPerDecodedByte = 6;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One past the quote that closes the string opened at `open`, or npos when none does: the next
// quote not escaped, found a memchr at a time, so a long string costs no more than its scan.
size_t StringEnd(std::string_view text, size_t open) {
  size_t at = open + 1;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '"', text.size() - at);
    if (found == nullptr) return std::string_view::npos;
    const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    size_t backslashes = 0;
    while (quote - backslashes > open + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    at = quote + 1;
  }
  return std::string_view::npos;
}

// The text between a string's quotes, as written.
std::string_view Inside(std::string_view text, size_t open, size_t end) {
  return text.substr(open + 1, end - open - 2);
}

// Decodes one string token (quotes included) as the whole text's parse would; false when it is
// not a valid JSON string.
bool DecodeString(std::string_view quoted, std::string& out) {
  std::string repaired;
  if (RepairLoneSurrogateEscapes(quoted, repaired)) quoted = repaired;
  json value = json::parse(quoted.begin(), quoted.end(), nullptr, false);
  if (!value.is_string()) return false;
  out = std::move(value.get_ref<std::string&>());
  return true;
}

bool IsLongStringMember(std::string_view name, const JsonLimits& limits) {
  for (std::string_view member : limits.longStringMembers) {
    if (name == member) return true;
  }
  return false;
}

// Walks the text's structure without building anything and measures every string against its
// limit: kTooLarge for the first string past it, kTooDeep for an object or array past the depth
// limit, else kOk (a text that is not JSON is left to the parser to refuse). A member name
// counts as written: one spelt with escapes never takes a long string member's limit.
JsonReadResult CheckStringLengths(std::string_view text, const JsonLimits& limits, std::string* detail) {
  struct Open {
    bool object;
    bool longStrings;  // its strings may take up to maxBytes
  };
  std::vector<Open> open;
  open.reserve(static_cast<size_t>(std::clamp(limits.maxDepth, 0, 64)));
  bool nameNext = false;
  for (size_t at = 0; at < text.size(); ++at) {
    switch (text[at]) {
      case '"': {
        const size_t end = StringEnd(text, at);
        if (end == std::string_view::npos) return JsonReadResult::kOk;
        const std::string_view inside = Inside(text, at, end);
        const bool name = nameNext && !open.empty() && open.back().object;
        const bool longString = !name && !open.empty() && open.back().longStrings;
        const size_t limit = longString ? limits.maxBytes : limits.maxStringBytes;
        if (inside.size() > limit) {
          SetDetail(detail, "a string longer than " + std::to_string(limit) + " bytes");
          return JsonReadResult::kTooLarge;
        }
        if (name) open.back().longStrings = IsLongStringMember(inside, limits);
        nameNext = false;
        at = end - 1;
        break;
      }
      case '{':
      case '[':
        if (open.size() >= static_cast<size_t>(std::max(limits.maxDepth, 0))) {
          SetDetail(detail, "nested deeper than " + std::to_string(limits.maxDepth));
          return JsonReadResult::kTooDeep;
        }
        // An array's strings take the limit of the member that holds it; an object's, their own.
        open.push_back({text[at] == '{', text[at] == '[' && !open.empty() && open.back().longStrings});
        nameNext = text[at] == '{';
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        break;
      case ',':
        nameNext = !open.empty() && open.back().object;
        break;
      default:
        break;
    }
  }
  return JsonReadResult::kOk;
}

// The wanted member of that name (as its name decodes), or null.
JsonTopLevelString* WantedMember(std::string_view text, size_t open, size_t end, std::span<JsonTopLevelString> wanted) {
  const std::string_view inside = Inside(text, open, end);
  if (inside.find('\\') == std::string_view::npos) {
    for (JsonTopLevelString& member : wanted) {
      if (member.name == inside) return &member;
    }
    return nullptr;
  }
  size_t longest = 0;
  for (const JsonTopLevelString& member : wanted) longest = std::max(longest, member.name.size());
  std::string name;
  if (inside.size() > kMostTextPerDecodedByte * longest || !DecodeString(text.substr(open, end - open), name)) {
    return nullptr;
  }
  for (JsonTopLevelString& member : wanted) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

// A wanted member's string value (quotes included), measured as it decodes: a value written
// with escapes may take up to six bytes of text per byte it stands for, so text past six times
// the limit is too long without being decoded.
JsonTopLevelString::Found ReadWantedValue(std::string_view quoted, JsonTopLevelString& member) {
  using Found = JsonTopLevelString::Found;
  if (quoted.size() - 2 > kMostTextPerDecodedByte * member.maxBytes) return Found::kTooLong;
  if (!DecodeString(quoted, member.value)) return Found::kOther;
  if (member.value.size() <= member.maxBytes) return Found::kString;
  member.value.clear();
  return Found::kTooLong;
}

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
  // The parser builds a whole string before it hands it on, so long ones are refused first.
  if (text.size() > limits.maxStringBytes) {
    const JsonReadResult strings = CheckStringLengths(text, limits, detail);
    if (strings != JsonReadResult::kOk) return strings;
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

bool ReadJsonTopLevelStrings(std::string_view text, std::span<JsonTopLevelString> wanted) {
  // The parser steps over a UTF-8 byte-order mark at the very start, before any white space.
  const size_t start = text.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
  size_t at = text.find_first_not_of(" \t\n\r", start);
  if (at == std::string_view::npos || text[at] != '{') return false;
  size_t depth = 0;
  bool nameNext = false;
  JsonTopLevelString* member = nullptr;  // the wanted member whose value comes next
  // A value of the top level other than a string.
  auto other = [&member] {
    if (member != nullptr) {
      member->found = JsonTopLevelString::Found::kOther;
      member->value.clear();
    }
    member = nullptr;
  };
  for (; at < text.size(); ++at) {
    const char c = text[at];
    switch (c) {
      case '"': {
        const size_t end = StringEnd(text, at);
        if (end == std::string_view::npos) return false;
        if (depth == 1 && nameNext) {
          member = WantedMember(text, at, end, wanted);
          nameNext = false;
        } else if (depth == 1 && member != nullptr) {
          member->value.clear();
          member->found = ReadWantedValue(text.substr(at, end - at), *member);
          member = nullptr;
        }
        at = end - 1;
        break;
      }
      case '{':
      case '[':
        if (depth == 1) other();
        nameNext = depth == 0;
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return true;
        break;
      case ',':
        nameNext = depth == 1;
        break;
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        if (depth == 1) other();
        break;
    }
  }
  return false;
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
