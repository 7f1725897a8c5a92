#pragma once
// The one reader of JSON text that comes from outside: the page's messages and every file read
// back. The text's size is checked before it is parsed, and its nesting while it is parsed
// (the parser keeps its own stack), so a document larger or deeper than its reader allows is
// never built: nothing that copies, compares or writes a document recursively can meet one.
// Every reader has its row of limits below. A lone UTF-16 surrogate escape in a string, what a
// writer gives when it cuts text between the two halves of a character, is read as U+FFFD: one
// broken character does not make a whole request or file unreadable. Any thread.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tw {

// At most `maxBytes` of text, and objects and arrays nested at most `maxDepth` deep (the
// outermost object or array is at depth 1).
struct JsonLimits {
  size_t maxBytes;
  int maxDepth;
};

// The limits of every reader, far above anything the program writes or the page sends.
// Requests from the page nest four deep at most; uploads travel inside them as base64 text.
inline constexpr JsonLimits kPageMessageJsonLimits{size_t{1} << 30, 32};
// Project files, also as templates, recovery checkpoints and the documents beside an assets
// folder. Projects nest ten deep; their samples and plug-in states lie in files of their own.
inline constexpr JsonLimits kProjectJsonLimits{size_t{256} << 20, 64};
// The recovery manifest: one flat object of paths and numbers.
inline constexpr JsonLimits kRecoveryManifestJsonLimits{size_t{1} << 20, 8};
// The preferences and device settings files (which keep members they do not know).
inline constexpr JsonLimits kSettingsJsonLimits{size_t{16} << 20, 64};
// MIDI map files given to the mapping import.
inline constexpr JsonLimits kMidiMapFileJsonLimits{size_t{4} << 20, 16};
// The plug-in library's cache file.
inline constexpr JsonLimits kPluginCacheJsonLimits{size_t{16} << 20, 16};
// The plug-in probe program's answer on its pipe.
inline constexpr JsonLimits kPluginProbeAnswerJsonLimits{size_t{1} << 20, 16};

enum class JsonReadResult {
  kOk,
  kOpenFailed,   // not a readable regular file
  kTooLarge,     // more bytes than the limit
  kTooDeep,      // an object or array past the depth limit
  kSyntaxError,  // not JSON (or, when refused, text after the value)
};

// Whether text after the first complete value is a syntax error or is left unread.
enum class JsonTrailingText { kRefused, kIgnored };

// The result's name for log lines: "ok", "openFailed", "tooLarge", "tooDeep", "syntaxError".
const char* JsonReadResultName(JsonReadResult result);

// Finds every escape of a surrogate code unit (a backslash, "u" and four hex digits) that is
// not one half of a high-then-low pair (a high one not followed by a low one, a low one not
// preceded by a high one) and, when there is one, writes `text` into `repaired` with each such
// escape replaced by the escape of U+FFFD (the same length) and returns true; false (and
// `repaired` untouched) when there is none. Escaped backslashes are kept as they are; nothing
// else of the text is looked at.
bool RepairLoneSurrogateEscapes(std::string_view text, std::string& repaired);

// Parses `text` within `limits` into `out`, lone surrogate escapes read as U+FFFD; `out` is
// changed only on kOk. `detail`, when given, receives a description for a log line (never an
// error code): the parser's message for kSyntaxError, the limit for kTooLarge and kTooDeep.
JsonReadResult ParseBoundedJson(std::string_view text, const JsonLimits& limits, nlohmann::json& out,
                                JsonTrailingText trailing = JsonTrailingText::kRefused,
                                std::string* detail = nullptr);

// Reads a regular file of at most `maxBytes` into `out` (nothing past the limit is read; a
// fifo, device or folder is kOpenFailed without blocking). `out` is changed only on kOk.
JsonReadResult ReadBoundedFileText(const std::filesystem::path& path, size_t maxBytes, std::string& out);

// ReadBoundedFileText, then ParseBoundedJson.
JsonReadResult ReadBoundedJsonFile(const std::filesystem::path& path, const JsonLimits& limits, nlohmann::json& out,
                                   JsonTrailingText trailing = JsonTrailingText::kRefused,
                                   std::string* detail = nullptr);

}  // namespace tw
