#pragma once
// Paths, files and text utilities that every subsystem uses. All functions are safe on any
// thread and never throw.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace tw {

// The application's base folder: the first of the executable's folder and its 4 parents, then
// the working folder and its 4 parents, that IsAppBaseFolder accepts. Searching from the
// executable first means the folder a user starts the program from cannot choose the page.
// Fallback: the executable's folder; else the working folder; else empty.
std::filesystem::path GetAppBasePath();
// Appends p and up to parentCount of its parents (canonical where possible), skipping paths
// already in the list.
void AddPathAndParentCandidates(std::vector<std::filesystem::path>& list,
                                const std::filesystem::path& p, int parentCount);
// True when folder holds web/index.html, SessionView-mock/dist/index.html, or is the top of a
// Tarnwick source tree (its CMakeLists.txt declares the Tarnwick project).
bool IsAppBaseFolder(const std::filesystem::path& folder);

// Resolves a settings file path: empty -> the base folder; absolute -> itself (canonical when it
// exists); a bare per-user file name -> the per-user "Tarnwick" folder (created; the
// executable's folder when it cannot be made); any other relative path -> below the base folder.
std::filesystem::path ResolveSettingsFilePath(const std::filesystem::path& p);
// True only for the bare names "SettingsPreferences.xml", "SettingsAudioMidi.xml",
// "MidiMapping.xml" and "plugin_metadata.json" (case-sensitive, no folder part).
bool IsPerUserSettingsFileName(const std::filesystem::path& p);
// The per-user "Tarnwick" folder, created when missing and kept 0700 (only this user may look
// into it); empty when it cannot be made.
std::filesystem::path GetPerUserFolder();
// Whether `path`, with its links resolved as far as it exists, is or lies inside one of the
// program's own folders: the per-user "Tarnwick" folder or the private temporary folder, where
// the program and the page's uploads write. A path that cannot be resolved counts as inside.
bool LiesInProgramFolders(const std::filesystem::path& path);
// The mode a new file at `path` is created with: 0600 inside the program's own folders, whose
// files are this user's alone; else 0644 (less the user's file-creation mask), as for any
// file the user keeps.
int NewFileModeFor(const std::filesystem::path& path);
// Creates `folder` and its missing parents, as std::filesystem::create_directories does: each
// new folder inside the program's own folders is 0700, every other one 0777 less the user's
// file-creation mask. True when `folder` is a folder afterwards (also one that was there);
// false with `error` set otherwise.
bool CreateFolders(const std::filesystem::path& folder, std::error_code& error);

// The running executable's folder (canonical); empty when it cannot be read.
std::filesystem::path GetExecutableDirectory();

struct SplitPathParts {
  std::string stem;
  std::string fileName;
  std::string parentFolder;
  std::string fullPath;
};
// Splits a path accepting both '/' and '\\' as separators.
SplitPathParts SplitFilePath(const std::string& path);
std::string JoinPath(const std::filesystem::path& a, const std::filesystem::path& b);
// The canonical form of p, or p as given when canonicalisation fails.
std::string TryCanonicalPathString(const std::filesystem::path& p);
// Regular files below folder whose lower-cased extension is "." + ext lower-cased, in walk order.
// An invalid folder or a walk error is logged and returns what was found so far.
std::vector<std::string> FindFilesWithExtension(const std::string& folderUtf8, const std::string& ext,
                                                bool recursive);

// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD; a lone surrogate gives EF BF BD.
std::u16string Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::u16string& wide);

// Standard Base64 (whitespace ignored). out is emptied first; false on any invalid input.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& out);

// Milliseconds since the first call (which returns 0); never decreases.
int64_t MonotonicMs();
// Local time as yyMMdd_HHmmss, e.g. "260304_050607"; the second form formats a given instant.
std::string FormatLocalTimestamp();
std::string FormatLocalTimestamp(std::time_t when);

// One process-wide 15-bit generator (0..32767), seeded once.
void EnsureRandomSeeded();
int RandomRaw15();
float RandomUnitFloat();                 // strictly between 0 and 1
int RandomIntInRange(int a, int b);      // in [min(a,b), max(a,b)]

float Lerp(float a, float b, float t);
// Unclamped linear map; outMin when inMax == inMin.
float MapRange(float x, float inMin, float inMax, float outMin, float outMax);
// first, first+step, ... while <= last, with step = (last-first)/(count-1) added in float.
std::vector<float> MakeFloatRange(float first, float last, int count);

}  // namespace tw
