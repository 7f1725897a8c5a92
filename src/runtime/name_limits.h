#pragma once
// How long the names given to things may be, and how a longer one is cut. Labels (track, scene,
// clip and template names) are cut to their limit; identifiers (a mapping's action name, the
// file name of an upload) are refused past it, since a cut one would name something else. A name
// read back from a file is cut in either case, so that a project saved with a longer one still
// loads. Names are UTF-8 and are cut on a character boundary, never inside a multi-byte
// sequence. A path sent from outside is refused past the system's own limit. Any thread.
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

enum class NameKind {
  kTrack,       // a column header
  kScene,       // a row label
  kClip,        // a clip-pool entry; an imported clip is named by its file's whole path
  kTemplate,    // a template's folder and file name, which also take a number and an extension
  kMapping,     // the action a MIDI mapping runs
  kUploadFile,  // the file name an upload from the page is written under
};

// The most bytes of UTF-8 a name of the kind may hold.
size_t NameLimitBytes(NameKind kind);

// True when `name` holds at most the kind's limit of bytes.
bool NameFits(std::string_view name, NameKind kind);

// `name` cut to the kind's limit (unchanged when it fits).
std::string LimitName(std::string_view name, NameKind kind);

// The longest path the system takes, in bytes: PATH_MAX holds its terminating zero too. A path
// from outside that is longer can only fail its file call, so it is refused before any, and
// never kept.
inline constexpr size_t kPathLimitBytes = PATH_MAX - 1;

// True when `path` holds at most kPathLimitBytes.
bool PathFits(std::string_view path);

// The longest start of `text` of at most `maxBytes` bytes that does not end inside a UTF-8
// sequence: the cut moves back over at most three continuation bytes to the start of the
// character they belong to.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

}  // namespace tw
