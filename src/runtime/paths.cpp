/*
 * Finds the program's own folders, resolves and creates paths around them, and holds the text,
 * Base64, clock, random and number helpers. Base folder lookup builds a candidate list from the
 * executable, then from the working folder, and takes the first that passes the marker test;
 * settings paths are resolved on top of that result or of the per-user folder. The same folder
 * test that says whether a path is private also picks the mode of new files and folders. The
 * random generator's atomic state and the clock's start point are the mutable state shared between
 * calls.
 */
#include "runtime/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "runtime/log.h"
#include "platform/file_creation_mask.h"
#include "platform/private_folder.h"
#include "platform/replace_file.h"
#include "platform/user_folders.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

bool PathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Gives p back unchanged when it does not exist or cannot be resolved, so callers get a usable
// path in either case. Two spellings of one existing folder come out equal, which the duplicate
// check in AddPathAndParentCandidates relies on.
fs::path CanonicalIfExists(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec) || ec) return p;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The parent of p: p without its last component and the separators before it.
std::string ParentText(const std::string& p) {
  // Works on the text alone, so nothing has to exist. Trailing separators are passed over first:
  // "/a/b/" gives "/a", "a//b" gives "a", and "/a" gives "/". A lone "/" or a single component
  // gives an empty string, which ends the caller's climb.
  size_t end = p.size();
  while (end > 0 && IsSeparator(p[end - 1])) --end;
  size_t pos = p.find_last_of("/\\", end == 0 ? std::string::npos : end - 1);
  if (pos == std::string::npos || end == 0) return {};
  size_t cut = pos;
  while (cut > 0 && IsSeparator(p[cut - 1])) --cut;
  if (cut == 0) return p.substr(0, 1);  // the root itself
  return p.substr(0, cut);
}

bool TopCMakeListsNamesTarnwick(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  // Only the first 20 lines are read, so the project line has to stand near the top of the file to
  // be found.
  for (int i = 0; i < 20 && std::getline(in, line); ++i) {
    if (line.find("project(Tarnwick") != std::string::npos) return true;
  }
  return false;
}

std::atomic<uint32_t> g_randomState{1};
std::once_flag g_randomSeedOnce;

}  // namespace

// The climb follows the parents of the path as written, not of its canonical form; only the
// entries put in the list are canonical. With parentCount 4 at most five entries are added,
// nearest first, and the order matters because the caller takes the first match.
void AddPathAndParentCandidates(std::vector<fs::path>& list, const fs::path& start, int parentCount) {
  std::string p = start.string();
  for (int i = 0; i <= parentCount; ++i) {
    if (p.empty()) return;
    fs::path entry = CanonicalIfExists(fs::path(p));
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
    std::string parent = ParentText(p);
    // A path without a further parent ends the climb early, so "/a" adds itself and "/" whatever
    // parentCount is.
    if (parent.empty() || parent == p) return;
    p = parent;
  }
}

bool IsAppBaseFolder(const fs::path& folder) {
  if (folder.empty()) return false;
  if (PathExists(folder / "web" / "index.html")) return true;
  if (PathExists(folder / "SessionView-mock" / "dist" / "index.html")) return true;
  fs::path cmake = folder / "CMakeLists.txt";
  return PathExists(cmake) && TopCMakeListsNamesTarnwick(cmake);
}

fs::path GetAppBasePath() {
  std::vector<fs::path> executableCandidates;
  fs::path exeDir = GetExecutableDirectory();
  AddPathAndParentCandidates(executableCandidates, exeDir, 4);
  for (const auto& c : executableCandidates) {
    if (IsAppBaseFolder(c)) return c;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  bool cwdKnown = !ec && !cwd.empty();
  if (cwdKnown) {
    std::vector<fs::path> workingCandidates;
    AddPathAndParentCandidates(workingCandidates, cwd, 4);
    for (const auto& c : workingCandidates) {
      if (IsAppBaseFolder(c)) return c;
    }
  }
  // No candidate carried a marker. The executable's folder is preferred even then, and the working
  // folder is used only when the executable's is unknown.
  if (!exeDir.empty()) return exeDir;
  if (!cwdKnown) return {};
  return CanonicalIfExists(cwd);
}

bool IsPerUserSettingsFileName(const fs::path& p) {
  std::string s = p.string();
  if (s.empty() || p.is_absolute()) return false;
  if (s.find_first_of("/\\") != std::string::npos) return false;
  return s == "SettingsPreferences.xml" || s == "SettingsAudioMidi.xml" || s == "MidiMapping.xml" ||
         s == "plugin_metadata.json";
}

// Creates the folder as a side effect, so merely resolving the name of a per-user settings file
// can make it. Callers must handle an empty result, as ResolveSettingsFilePath does by turning to
// the executable's folder.
fs::path GetPerUserFolder() {
  fs::path root = platform::GetLocalAppDataRoot();
  if (root.empty()) return {};
  fs::path folder = root / "Tarnwick";
  std::string error;
  if (!platform::EnsureUserOnlyFolder(folder.string(), error)) return {};
  return CanonicalIfExists(folder);
}

bool LiesInProgramFolders(const fs::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists and keeps the rest as text, so a file
  // about to be created can be tested before it is there.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return true;
  const fs::path root = platform::GetLocalAppDataRoot();
  fs::path roots[] = {root.empty() ? fs::path() : root / "Tarnwick", platform::GetPrivateTempFolder()};
  // Both roots are tried in turn. One that is unknown or cannot be resolved is skipped, and does
  // not count as a match.
  for (const fs::path& candidate : roots) {
    if (candidate.empty()) continue;
    const fs::path folder = fs::weakly_canonical(candidate, ec);
    if (ec) continue;
    auto at = resolved.begin();
    bool inside = true;
    // Compares whole components, not characters: for a root /x/app, the path /x/app/a.txt is
    // inside but /x/app2/a.txt is not. The root itself counts as inside, since all its components
    // match.
    for (const fs::path& part : folder) {
      if (part.empty()) continue;  // a trailing separator
      if (at == resolved.end() || *at != part) {
        inside = false;
        break;
      }
      ++at;
    }
    if (inside) return true;
  }
  return false;
}

int NewFileModeFor(const fs::path& path) {
  return LiesInProgramFolders(path) ? platform::kPrivateFileMode : platform::kSharedFileMode;
}

bool CreateFolders(const fs::path& folder, std::error_code& error) {
  error.clear();
  fs::path target = folder;
  if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();  // a trailing '/'
  if (target.empty()) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  // Walks up from the target to the nearest existing folder and notes each missing level, deepest
  // first. A file standing in the way fails the call before anything has been created.
  std::vector<fs::path> missing;
  for (fs::path at = target; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    const fs::file_status status = fs::status(at, ec);
    if (fs::exists(status)) {
      if (fs::is_directory(status)) break;
      error = std::make_error_code(std::errc::not_a_directory);
      return false;
    }
    missing.push_back(at);
    // The parent of "/" is "/" again, so the walk has to stop here rather than wait for an empty
    // path.
    if (!at.has_relative_path()) break;
  }
  // The list is run backwards because a folder can only be made once its parent exists: for a/b/c
  // with only a present, b is made before c. A failure part way leaves the folders already made in
  // place.
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    // Asked again at each level, since a new folder may be the program root itself while the ones
    // above it lie outside.
    const bool inside = LiesInProgramFolders(*at);
    if (::mkdir(at->c_str(), inside ? 0700 : 0777) != 0) {
      // errno is saved at once, before the is_directory call below can overwrite it.
      const int failure = errno;
      std::error_code ec;
      if (failure == EEXIST && fs::is_directory(*at, ec)) continue;  // made meanwhile by another
      error.assign(failure, std::generic_category());
      return false;
    }
    if (!inside) platform::ApplyUserFolderMode(at->c_str());
  }
  return true;
}

fs::path ResolveSettingsFilePath(const fs::path& p) {
  // Joining or converting paths can throw, for instance when memory runs out; the caller then gets
  // p back as it was given.
  try {
    if (p.empty()) return GetAppBasePath();
    if (p.is_absolute()) return CanonicalIfExists(p);
    if (IsPerUserSettingsFileName(p)) {
      fs::path folder = GetPerUserFolder();
      if (folder.empty()) folder = GetExecutableDirectory();
      return CanonicalIfExists(folder / p);
    }
    return CanonicalIfExists(GetAppBasePath() / p);
  } catch (const std::exception&) {
    return p;
  }
}

fs::path GetExecutableDirectory() {
  fs::path exe = platform::GetExecutablePath();
  if (exe.empty()) return {};
  return CanonicalIfExists(exe.parent_path());
}

// Splits on text only and never touches the disk. "/x.wav" has parent "/", "a/b/" has an empty
// file name and parent "a/b", and a bare name has an empty parent.
SplitPathParts SplitFilePath(const std::string& path) {
  SplitPathParts parts;
  parts.fullPath = path;
  size_t sep = path.find_last_of("/\\");
  parts.fileName = sep == std::string::npos ? path : path.substr(sep + 1);
  if (sep != std::string::npos) {
    size_t cut = sep;
    while (cut > 0 && IsSeparator(path[cut - 1])) --cut;
    parts.parentFolder = cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
  }
  const std::string& name = parts.fileName;
  // The stem is looked for only before the first colon, while fileName keeps the whole text.
  std::string looked = name.substr(0, name.find(':'));
  if (looked == "." || looked == "..") {
    parts.stem = looked;
  } else {
    size_t dot = looked.find_last_of('.');
    // Only the last extension goes, so "a.tar.gz" gives "a.tar". A dot in first place does not
    // start an extension: ".config" stays whole.
    parts.stem = (dot == std::string::npos || dot == 0) ? looked : looked.substr(0, dot);
  }
  return parts;
}

std::string JoinPath(const fs::path& a, const fs::path& b) { return (a / b).string(); }

std::string TryCanonicalPathString(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p.string() : c.string();
}

std::vector<std::string> FindFilesWithExtension(const std::string& folderUtf8, const std::string& ext,
                                                bool recursive) {
  std::vector<std::string> found;
  if (folderUtf8.empty()) return found;
  fs::path folder(folderUtf8);
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || ec) {
    TW_LOG(3, 1) << "FindFilesWithExtension: invalid directory '" << folderUtf8 << "'\n";
    return found;
  }
  // ext is given without its dot: "wav" becomes ".wav". With the dot included, the wanted text
  // would start with two dots and match no file.
  std::string wanted = "." + ext;
  std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto consider = [&](const fs::directory_entry& entry) {
    std::error_code statusError;
    // An entry whose type cannot be read is skipped, so one bad entry does not end the walk.
    if (!entry.is_regular_file(statusError) || statusError) return;
    std::string e = entry.path().extension().string();
    std::transform(e.begin(), e.end(), e.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (e == wanted) found.push_back(entry.path().string());
  };
  // The iterators throw when a folder cannot be opened or read further. The catch sits outside the
  // loops, so that ends the walk but keeps the files already found.
  try {
    if (recursive) {
      for (const auto& entry : fs::recursive_directory_iterator(folder)) consider(entry);
    } else {
      for (const auto& entry : fs::directory_iterator(folder)) consider(entry);
    }
  } catch (const fs::filesystem_error& e) {
    TW_LOG(3, 1) << "FindFilesWithExtension filesystem_error for '" << folderUtf8 << "': " << e.what()
                 << '\n';
  }
  return found;
}

std::u16string Utf8ToWide(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  // True when byte k exists and is a continuation byte (10xxxxxx). The bounds test comes first, so
  // a sequence cut off at the end of the text is never read past.
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Starts out as an invalid byte: U+FFFD, one byte long. A branch that accepts a sequence
    // replaces both values; otherwise the scan goes on at the very next byte, so the cut-off pair
    // E2 82 gives two U+FFFD.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      uint32_t v = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F);
      // Refuses overlong forms and encoded surrogates. E2 82 AC gives 0x20AC and passes.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      uint32_t v = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                   (s[i + 3] & 0x3F);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    if (cp >= 0x10000) {
      // Characters above U+FFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
      // upper bits give D83D and whose low ten bits give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string WideToUtf8(const std::u16string& w) {
  std::string out;
  // Three bytes a unit is the most that can be needed: a single unit takes up to three, and a
  // surrogate pair takes four for its two units.
  out.reserve(w.size() * 3);
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t u = w[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it, and both are then consumed:
      // D83D DE00 becomes 0x1F600. Otherwise it alone becomes U+FFFD and the next unit is read
      // afresh.
      if (i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (w[i + 1] - 0xDC00u));
        ++i;
      } else {
        put(0xFFFD);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

// Padding may be left out, but when present it must complete a group of four. Empty or
// all-whitespace text succeeds with no bytes. The result is built in a local vector, so a failure
// leaves out empty rather than half filled.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    clean.push_back(c);
  }
  if (clean.empty()) return true;
  size_t pad = 0;
  while (!clean.empty() && clean.back() == '=') {
    clean.pop_back();
    ++pad;
  }
  // One character left over carries only 6 bits, too few for a byte, so that length cannot be
  // valid.
  if (pad > 2 || clean.size() % 4 == 1) return false;
  if (pad > 0 && (clean.size() + pad) % 4 != 0) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(clean.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : clean) {
    int v = value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits and a byte leaves whenever 8 are waiting. "TWE=" brings 18 bits:
    // two bytes, 77 and 97, come out and the last 2 bits are dropped. Old bits shifted off the top
    // of acc have already been used.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  out = std::move(bytes);
  return true;
}

int64_t MonotonicMs() {
  // The static is set before the second clock reading on the first call, so the difference cannot
  // be negative.
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string FormatLocalTimestamp() { return FormatLocalTimestamp(std::time(nullptr)); }

std::string FormatLocalTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d%02d%02d_%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void EnsureRandomSeeded() {
  // Runs once however many threads draw at the same time; the others wait until the seed is
  // stored. The clock's two halves are folded together and mixed with the address of a static,
  // which varies between runs where the system randomises addresses.
  std::call_once(g_randomSeedOnce, [] {
    static const int anchor = 0;
    uint64_t ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint32_t folded = static_cast<uint32_t>(ticks) ^ static_cast<uint32_t>(ticks >> 32);
    uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&anchor));
    g_randomState.store(folded ^ address, std::memory_order_relaxed);
  });
}

int RandomRaw15() {
  EnsureRandomSeeded();
  // A linear congruential generator giving 15 bits per draw, shared by every thread.
  uint32_t state = g_randomState.load(std::memory_order_relaxed);
  uint32_t next;
  // On failure the exchange reloads state, and the step is computed again from the newer value.
  // Two threads therefore never take the same step of the sequence. From state 1 the next state is
  // 2745024, which gives the draw 41.
  do {
    next = state * 214013u + 2531011u;
  } while (!g_randomState.compare_exchange_weak(state, next, std::memory_order_relaxed));
  return static_cast<int>((next >> 16) & 0x7FFF);
}

// The added half keeps both ends out: a draw of 0 gives about 0.000015, and 32767 gives about
// 0.999985.
float RandomUnitFloat() { return static_cast<float>((RandomRaw15() + 0.5) * (1.0 / 32768.0)); }

int RandomIntInRange(int a, int b) {
  int lo = std::min(a, b);
  int hi = std::max(a, b);
  // Computed in double so that a wide range cannot overflow int. For 1 to 6 the span is 6: the
  // lowest draw gives 1 + 0, and the highest gives 1 + floor(5.9999) = 6.
  double span = static_cast<double>(hi) - lo + 1.0;
  return lo + static_cast<int>(std::floor((RandomRaw15() + 0.5) * (1.0 / 32768.0) * span));
}

float Lerp(float a, float b, float t) { return (1.0f - t) * a + b * t; }

float MapRange(float x, float inMin, float inMax, float outMin, float outMax) {
  float span = inMax - inMin;
  if (span == 0.0f) return outMin;
  return (outMax - outMin) * (x - inMin) / span + outMin;
}

std::vector<float> MakeFloatRange(float first, float last, int count) {
  std::vector<float> values;
  float step = count > 1 ? (last - first) / static_cast<float>(count - 1) : 0.0f;
  // Covers a count of 1 or less, equal ends, a falling range and NaN. The result is then first
  // alone when it is not above last, and otherwise empty.
  if (!(step > 0.0f)) {
    if (first <= last) values.push_back(first);
    return values;
  }
  // Each value is computed from its index rather than by repeated float addition, whose drift
  // adds about 20 extra values to a 44100-point ramp.
  values.reserve(static_cast<size_t>(count) + 1);
  const double exactStep = (static_cast<double>(last) - first) / (count - 1);
  // The end is decided by value, not by count. For 0 to 1 with count 5 the values are 0, 0.25,
  // 0.5, 0.75 and 1, and 1.25 ends the loop. The tiny allowance there keeps the final point if
  // rounding puts it just above 1.
  for (int i = 0;; ++i) {
    double v = first + exactStep * i;
    if (v > static_cast<double>(last) * (1.0 + 1e-12) + 1e-12) break;
    values.push_back(static_cast<float>(v));
  }
  return values;
}

}  // namespace tw
