#pragma once
// The one reader of JSON text that comes from outside: the page's messages and every file read
// back. The text's size is checked before it is parsed, the length of its strings (where a
// reader limits them) by a pass that measures them without building them, and its nesting
// while it is parsed (the parser keeps its own stack), so a document larger or deeper than its
// reader allows is never built, nor a string longer than its member may be: nothing that
// copies, compares or writes a document recursively can meet one. Every reader has its row of
// limits below. A lone UTF-16 surrogate escape in a string, what a
// writer gives when it cuts text between the two halves of a character, is read as U+FFFD: one
// broken character does not make a whole request or file unreadable. Any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tw {

// At most `maxBytes` of text, objects and arrays nested at most `maxDepth` deep (the outermost
// object or array is at depth 1), and strings (names and values) of at most `maxStringBytes`
// of text each, escapes counted as written, but for the values of the members named in
// `longStringMembers` (at any depth, and the strings of an array such a member holds), which
// may take up to `maxBytes`.
struct JsonLimits {
  size_t maxBytes;
  int maxDepth;
  size_t maxStringBytes = SIZE_MAX;
  std::span<const std::string_view> longStringMembers = {};
};

// The limits of every reader, far above anything the program writes or the page sends.
// Requests from the page nest four deep at most, and all are small but two kinds: the edited
// note list of a MIDI clip travels whole, and a file the page uploads travels as base64 text
// in one member of its request. No other string of a request is longer than a small request.
inline constexpr size_t kPageRequestBytes = size_t{1} << 20;
inline constexpr std::string_view kPageFileDataMembers[] = {"dataBase64", "dataUrl"};
// Every request but the two kinds below: the largest the page builds, a layer's 8192 warp
// markers, takes under half of it.
inline constexpr JsonLimits kPageRequestJsonLimits{kPageRequestBytes, 32, kPageRequestBytes};
// A MIDI clip's notes and controller points ("midiClip:setNotes"): some 200,000 notes.
inline constexpr JsonLimits kPageNoteListJsonLimits{size_t{16} << 20, 32, kPageRequestBytes};
// A request that carries a file's data.
inline constexpr JsonLimits kPageUploadJsonLimits{size_t{1} << 30, 32, kPageRequestBytes, kPageFileDataMembers};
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
// changed only on kOk. A string past its limit is kTooLarge. `detail`, when given, receives a
// description for a log line (never an error code): the parser's message for kSyntaxError, the
// limit for kTooLarge and kTooDeep.
JsonReadResult ParseBoundedJson(std::string_view text, const JsonLimits& limits, nlohmann::json& out,
                                JsonTrailingText trailing = JsonTrailingText::kRefused,
                                std::string* detail = nullptr);

// A member of an object's top level that ReadJsonTopLevelStrings is asked for, and what it found.
struct JsonTopLevelString {
  enum class Found {
    kAbsent,   // no member of that name
    kString,   // a string, decoded into `value`
    kTooLong,  // a string that decodes to more than `maxBytes`, not kept
    kOther,    // another value, or a string that is not valid JSON
  };
  JsonTopLevelString(std::string_view memberName, size_t longest) : name(memberName), maxBytes(longest) {}

  std::string_view name;
  size_t maxBytes;
  Found found = Found::kAbsent;
  std::string value;
};

// Reads the members named in `wanted` from the top level of the object that `text` holds,
// without parsing the text whole: every other value is stepped over, and no string is built
// but the wanted values (measured as they decode, escapes read, as the parse would; none of
// more than six bytes of text a byte of `maxBytes`, what escapes may take) and names short
// enough to be a wanted one. A member named more than once counts by its last value, as in the
// parsed object, a lone surrogate escape is read as U+FFFD, and a UTF-8 byte-order mark before
// the object is stepped over, as the parser does. False when the text does not start an object
// that ends; what lies inside is not checked further, so a text read here may still fail to
// parse. Any thread.
bool ReadJsonTopLevelStrings(std::string_view text, std::span<JsonTopLevelString> wanted);

// Reads a regular file of at most `maxBytes` into `out` (nothing past the limit is read; a
// fifo, device or folder is kOpenFailed without blocking). `out` is changed only on kOk.
JsonReadResult ReadBoundedFileText(const std::filesystem::path& path, size_t maxBytes, std::string& out);

// ReadBoundedFileText, then ParseBoundedJson.
JsonReadResult ReadBoundedJsonFile(const std::filesystem::path& path, const JsonLimits& limits, nlohmann::json& out,
                                   JsonTrailingText trailing = JsonTrailingText::kRefused,
                                   std::string* detail = nullptr);

}  // namespace tw
