/*
 * Serves the page's file browser. Listing requests validate a path, read the folder and post one
 * "browser:dir" message whether or not that worked. Open and reveal requests turn the path
 * absolute and hand it to the desktop's launcher, opening only after CheckOpenablePath agrees.
 * Imports check path and target first, then decode the whole file on the calling thread, pack the
 * result into a core command and queue it. Nothing is kept between requests, and an "ok" import
 * reply means the command was queued, not that the core has carried it out.
 */
#include "ui/requests/file_browser_requests.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>

#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "platform/shell_launcher.h"
#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/paths.h"
#include "runtime/runtime_context.h"
#include "session/media/audio_file.h"
#include "session/media/standard_midi_file.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/folder_pickers.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/project_request_helpers.h"
#include "ui/requests/request_readers.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

// Reading stops at this many entries, and reaching the count is what sets "truncated" in the
// reply, so both places must use the same limit.
constexpr size_t kListingLimit = 4096;
// Compared with the kind ResolveRequestTrack gives a track, so it must follow that numbering. A
// file for a track of any other kind is decoded as audio.
constexpr int kMidiTrackKind = 1;

json DriveEntry(const std::string& name, const std::string& path) {
  return {{"name", name}, {"path", path}, {"kind", "directory"}, {"isDir", true}};
}

// Follows links, so a link to a folder counts as one. An error, such as a missing path or a denied
// permission, gives false instead of throwing.
bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

// The folders directly below `root`, in name order.
std::vector<fs::path> SubFolders(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A root that is missing or cannot be opened yields an empty list, and an error while stepping
  // ends the loop with the folders found so far. Callers therefore need no check of their own.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsFolder(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Cuts blanks at both ends only: " /a b\n" becomes "/a b". Text of blanks alone gives an empty
// string, and past that test the last search must find a character, so the length is at least 1.
std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string LowerExtension(const fs::path& path) {
  std::string ext = path.extension().string();
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed. "Take.WAV" gives ".wav".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Both a reply code and a switch: PostImportReply adds the bus counters when it meets this text.
constexpr const char* kQueueUnavailable = "queueUnavailableOrFull";

// `failure` names why a file that passed the checks was not queued: its decoding's own code, or
// the full or missing bus (which alone brings the bus counters).
void PostImportReply(platform::WebView* webView, const char* op, json reply, bool ok, bool checksPassed,
                     const char* failure) {
  reply["ok"] = ok;
  // When the checks failed, the reply keeps what they put there: "pathTooLong" if CheckImportPath
  // set it, otherwise no "error", only the false "pathValid" or "targetValid".
  if (!ok && checksPassed) {
    reply["error"] = failure;
    if (std::string_view(failure) == kQueueUnavailable) AttachUiBusStats(reply);
  }
  PostWebAckReply(webView, op, std::move(reply));
}

// Whether an import's path names an existing regular file; a path longer than the system takes
// is not looked at, and its refusal is said in `reply`.
bool CheckImportPath(const std::string& path, json& reply) {
  if (!PathFits(path)) {
    reply["error"] = kPathTooLongError;
    return false;
  }
  return IsExistingRegularFile(path);
}

}  // namespace

// A value that is not an object sorts as a file with an empty name, so the comparison stays a
// consistent order for std::sort.
bool BrowserEntryLess(const json& a, const json& b) {
  const bool aDir = a.is_object() && a.value("isDir", false);
  const bool bDir = b.is_object() && b.value("isDir", false);
  if (aDir != bDir) return aDir;
  const std::string an = a.is_object() ? a.value("name", std::string()) : std::string();
  const std::string bn = b.is_object() ? b.value("name", std::string()) : std::string();
  // Compared as unsigned bytes, since a signed char would put UTF-8 bytes above 127 before ASCII.
  // "Zoo" comes before "alpha" (90 < 97), and a name starting with "é" (first byte 195) after one
  // starting with "z" (122).
  return std::lexicographical_compare(an.begin(), an.end(), bn.begin(), bn.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// `folderUtf8` is set only on success, while `folder` may already hold the path when a later check
// fails, so callers must go by the result.
bool ValidateBrowserDirectoryPath(const std::string& requestPath, fs::path& folder, std::string& folderUtf8,
                                  std::string& error) {
  const std::string trimmed = Trim(requestPath);
  if (trimmed.empty()) {
    error = "Missing path";
    return false;
  }
  if (!PathFits(trimmed)) {
    error = kPathTooLongError;
    return false;
  }
  folder = fs::path(trimmed);
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  // Any failure to read the status lands here, so a folder behind a denied permission is also
  // answered as not existing.
  if (ec || status.type() == fs::file_type::not_found) {
    error = "La ruta no existe.";
    return false;
  }
  if (status.type() != fs::file_type::directory) {
    error = "La ruta no es una carpeta.";
    return false;
  }
  folderUtf8 = folder.string();
  return true;
}

std::vector<json> ListBrowserDirectoryEntries(const fs::path& folder) {
  std::vector<json> entries;
  entries.reserve(128);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  // The limit applies in the order the file system yields entries and the sort comes after, so a
  // cut listing is sorted but need not hold the alphabetically first names.
  for (const fs::directory_iterator end; it != end && entries.size() < kListingLimit;) {
    entries.push_back(BuildFileBrowserEntryJson(*it));
    it.increment(ec);
    // Entries collected so far are dropped with the exception; SendBrowserDirectoryListing turns
    // it into an "error" with an empty list.
    if (ec) throw fs::filesystem_error("directory_iterator::increment", folder, ec);
  }
  std::sort(entries.begin(), entries.end(), BrowserEntryLess);
  return entries;
}

void SendBrowserDirectoryListing(platform::WebView* webView, const std::string& path) {
  if (webView == nullptr) return;
  // Until the folder is found, "path" repeats the request's text, no further than an echo.
  json message = {{"type", "browser:dir"}, {"path", EchoText(path)}, {"parentPath", ""}, {"entries", json::array()}};
  fs::path folder;
  std::string folderUtf8;
  std::string error;
  if (!ValidateBrowserDirectoryPath(path, folder, folderUtf8, error)) {
    message["error"] = error;
    PostJsonToWebView(webView, std::move(message));
    return;
  }
  message["path"] = folderUtf8;
  const fs::path parent = folder.parent_path();
  // The parent of "/" is "/" itself, so at the root "parentPath" stays empty and the page is not
  // offered a step up to the same folder.
  if (!parent.empty() && parent != folder) message["parentPath"] = parent.string();
  try {
    std::vector<json> entries = ListBrowserDirectoryEntries(folder);
    // Set only when the listing succeeded; a reply with "error" has no "truncated" member.
    message["truncated"] = entries.size() >= kListingLimit;
    for (json& entry : entries) message["entries"].push_back(std::move(entry));
  } catch (const std::exception& failure) {
    message["error"] = failure.what();
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] BrowserListingError path=" << folderUtf8 << " message=unknown\n";
    message["error"] = "Unknown error";
  }
  PostJsonToWebView(webView, std::move(message));
}

void SendBrowserDrivesListing(platform::WebView* webView) {
  if (webView == nullptr) return;
  json message = {{"type", "browser:dir"}, {"path", ""}, {"parentPath", ""}, {"isDrivesView", true},
                  {"entries", json::array()}};
  std::vector<fs::path> seen;
  // Adds a folder once, in call order: a path already listed, such as a HOME of "/", is skipped,
  // as is one that is no folder. Paths are compared as written, without resolving links.
  auto add = [&](const fs::path& folder, const std::string& name) {
    if (!IsFolder(folder) || std::find(seen.begin(), seen.end(), folder) != seen.end()) return;
    seen.push_back(folder);
    message["entries"].push_back(DriveEntry(name, folder.string()));
  };
  add("/", "/");
  // A relative or unset HOME is ignored, because it would be resolved against the process's
  // working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    add(fs::path(home), fs::path(home).filename().string());
  }
  // Mounted media: /mnt/<m>, /media/<m> or /media/<user>/<m>, /run/media/<user>/<m>.
  for (const fs::path& mount : SubFolders("/mnt")) add(mount, mount.filename().string());
  for (const char* root : {"/media", "/run/media"}) {
    for (const fs::path& level : SubFolders(root)) {
      const std::vector<fs::path> inner = SubFolders(level);
      // Below /media, a folder without subfolders is listed itself: an empty /media/usb gives
      // "usb", whereas /media/user/disk gives "disk". Below /run/media the first level is never
      // listed, only the folders in it.
      if (inner.empty() && std::string(root) == "/media") add(level, level.filename().string());
      for (const fs::path& mount : inner) add(mount, mount.filename().string());
    }
  }
  if (message["entries"].empty()) message["error"] = "No se han podido enumerar las unidades.";
  PostJsonToWebView(webView, std::move(message));
}

void SendBrowserState(platform::WebView* webView) {
  if (webView == nullptr) return;
  std::string current;
  // The path is preferred and the file name is the fallback; without a song the text stays empty
  // and the message is still sent.
  if (Song* song = GetRuntimeSong()) current = song->projectPath.empty() ? song->projectFileName : song->projectPath;
  PostJsonToWebView(webView, {{"type", "browser:state"}, {"currentProjectPath", current}});
}

// The tests run in a fixed order and the first that fails names the reason. stat follows links, so
// type and permissions are those of the target.
std::string CheckOpenablePath(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "missing";
  // Folders must pass before the permission test, since their execute bits mean search permission
  // and are normally set.
  if (S_ISDIR(info.st_mode)) return {};
  if (!S_ISREG(info.st_mode)) return "notRegularFile";
  // One execute bit of owner, group or others is enough to refuse: mode 0644 goes on to the
  // extension test, 0755 stops here.
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return "executable";
  // Only the kinds of files Tarnwick itself reads or writes go to the desktop's handler: a
  // launcher, a script or a document of another kind could run code when "opened".
  static const std::array<const char*, 12> kKinds = {".wav", ".flac", ".mp3", ".mid", ".midi", ".twp",
                                                     ".twsong", ".json", ".xml", ".mp4", ".txt", ".log"};
  const std::string ext = LowerExtension(path);
  if (std::find(kKinds.begin(), kKinds.end(), ext) == kKinds.end()) return "unsupportedKind";
  return {};
}

bool ShellOpenPath(const std::u16string& path) {
  const std::string utf8 = WideToUtf8(path);
  if (utf8.empty()) return false;
  std::error_code ec;
  // Made absolute before the check, so that the check, the log line and the URI all speak of the
  // same path.
  const fs::path absolute = fs::absolute(fs::path(utf8), ec);
  if (ec) return false;
  if (const std::string refused = CheckOpenablePath(absolute); !refused.empty()) {
    TW_LOG(1, 1) << "[DIAG] ShellOpenRefused reason=" << refused << " path=" << absolute.string() << '\n';
    return false;
  }
  const std::string uri = platform::FileUriFromPath(absolute.string());
  return !uri.empty() && platform::GetShellLauncher().Open(uri);
}

bool RevealInExplorer(const fs::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return false;
  // A folder is opened as itself, while anything else goes to Reveal. CheckOpenablePath is not
  // asked, since a file is only shown here, not opened.
  if (IsFolder(absolute)) {
    const std::string uri = platform::FileUriFromPath(absolute.string());
    return !uri.empty() && platform::GetShellLauncher().Open(uri);
  }
  return platform::GetShellLauncher().Reveal(absolute.string());
}

void ExecuteBrowserOpenExternalRequest(platform::WebView* webView, const std::string& op, const std::string& path,
                                       bool reveal) {
  json reply = {{"path", EchoText(path)}, {"exists", false}};
  if (!PathFits(path)) {
    reply.update({{"ok", false}, {"error", kPathTooLongError}});
    return PostWebAckReply(webView, op, std::move(reply));
  }
  bool ok = false;
  if (!path.empty()) {
    std::error_code ec;
    const bool exists = fs::exists(fs::path(path), ec) && !ec;
    reply["exists"] = exists;
    // A refusal or a launcher failure gives "exists" true with "ok" false and no "error"; the
    // reason for a refused open is only logged.
    if (exists) ok = reveal ? RevealInExplorer(fs::path(path)) : ShellOpenPath(Utf8ToWide(path));
  }
  reply["ok"] = ok;
  PostWebAckReply(webView, op, std::move(reply));
}

bool IsExistingRegularFile(const std::string& utf8Path) {
  if (utf8Path.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(utf8Path), ec) && !ec;
}

namespace {

// A file decoded for a commit command: the samples interleaved, exactly frames x channels.
struct DecodedAudioForCommit {
  std::vector<float> samples;
  int frames = 0;
  int channels = 0;
  int rate = 0;
  AudioFileInfo info;
};

// Decodes `path`; on failure names why ("audioDecodeFailed" or "audioBufferPrepareFailed").
std::optional<DecodedAudioForCommit> DecodeAudioForCommit(const std::string& path, const char** failure) {
  DecodedAudioForCommit out;
  std::optional<std::vector<float>> decoded =
      LoadAudioFile(path.c_str(), &out.frames, &out.channels, &out.rate, &out.info);
  if (!decoded || out.frames < 1) {
    if (failure != nullptr) *failure = "audioDecodeFailed";
    return std::nullopt;
  }
  // The channel test comes first because a negative count would turn into a huge size_t. The
  // product is taken in size_t since int could overflow: 1,200,000,000 frames of 2 channels make
  // 2,400,000,000 samples, above the int limit of 2,147,483,647.
  if (out.channels <= 0 ||
      decoded->size() != static_cast<size_t>(out.frames) * static_cast<size_t>(out.channels)) {
    if (failure != nullptr) *failure = "audioBufferPrepareFailed";
    return std::nullopt;
  }
  out.samples = std::move(*decoded);
  return out;
}

// Both decoded-audio commits carry the same payload.
template <typename Commit>
void FillDecodedAudioCommit(Commit& commit, const std::string& path, DecodedAudioForCommit&& audio) {
  commit.name = HeapBox<std::string>::make(path);
  commit.samples = HeapBox<std::vector<float>>::make(std::move(audio.samples));
  commit.frames = audio.frames;
  commit.channels = audio.channels;
  commit.sampleRate = audio.rate;
  commit.sourcePath = HeapBox<std::string>::make(path);
  commit.formatA = audio.info.bitsPerSample;
  commit.formatB = audio.info.bitrateKbps;
}

}  // namespace

bool BuildCellAudioImport(const std::string& path, int trackId, int sceneIndex, CoreCommand& out,
                          const char** failure) {
  std::optional<DecodedAudioForCommit> audio = DecodeAudioForCommit(path, failure);
  if (!audio) return false;
  cmd::CellCommitDecodedAudio commit;
  commit.trackId = trackId;
  commit.sceneIndex = sceneIndex;
  FillDecodedAudioCommit(commit, path, std::move(*audio));
  out = CoreCommand(std::move(commit));
  return true;
}

bool BuildCellMidiImport(const std::string& path, int trackId, int sceneIndex, double sampleRate, CoreCommand& out,
                         std::string& error) {
  DecodedMidiFile decoded;
  if (!ReadStandardMidiFile(path, sampleRate, &decoded, &error)) return false;
  cmd::CellCommitDecodedMidi commit;
  commit.trackId = trackId;
  commit.sceneIndex = sceneIndex;
  commit.path = HeapBox<std::string>::make(path);
  commit.events = HeapBox<std::vector<MidiEvent>>::make(std::move(decoded.events));
  commit.lengthSamples = decoded.lengthSamples;
  commit.lengthBeats = decoded.lengthBeats;
  commit.bpm = decoded.bpm;
  out = CoreCommand(std::move(commit));
  return true;
}

bool QueueBrowserImportToCell(const std::string& path, int trackId, int sceneIndex, int trackKind,
                              const char** failure) {
  const char* unused = nullptr;
  // Binds to the caller's pointer or to a local one, so the code below can set a reason without
  // testing for null.
  const char*& why = failure != nullptr ? *failure : unused;
  // The reason is set before each stage that can fail, so a plain return leaves the right one. It
  // is meaningful only on false: after success it still reads "queueUnavailableOrFull".
  why = "invalidTargetIds";
  if (trackId < 0 || sceneIndex < 0) return false;
  CoreCommand command;
  if (trackKind == kMidiTrackKind) {
    std::string error;
    // The floor of 1.0 keeps a zero or negative engine rate out of the timing of the MIDI events.
    const double rate = std::max(AudioServer::instance()->getSampleRate(), 1.0);
    if (!BuildCellMidiImport(path, trackId, sceneIndex, rate, command, error)) {
      TW_LOG(3, 1) << "[Browser] ERROR decoding MIDI before CoreThread enqueue: " << path << " error=" << error << '\n';
      why = "midiDecodeFailed";
      return false;
    }
  } else if (!BuildCellAudioImport(path, trackId, sceneIndex, command, &why)) {
    return false;
  }
  why = kQueueUnavailable;
  return TryPostRequestCommand(std::move(command));
}

bool QueueBrowserAddToClipsPool(const std::string& path, const char** failure) {
  const char* unused = nullptr;
  const char*& why = failure != nullptr ? *failure : unused;
  // The file is decoded before anything is queued, so a failure here leaves the pool untouched.
  std::optional<DecodedAudioForCommit> audio = DecodeAudioForCommit(path, &why);
  if (!audio) return false;
  cmd::ClipsPoolCommitDecodedAudio commit;
  FillDecodedAudioCommit(commit, path, std::move(*audio));
  why = kQueueUnavailable;
  return TryPostRequestCommand(CoreCommand(std::move(commit)));
}

void ExecuteBrowserImportToCellRequest(platform::WebView* webView, const json& request) {
  const char* op = "browser:importToCell";
  RequestMembers members(request);
  const std::string path = members.string("path");
  const std::string sceneId = members.string("sceneId");
  const json trackId = EchoMember(request, "trackId");
  json reply = {{"path", EchoText(path)}, {"trackId", trackId}, {"sceneId", EchoText(sceneId)}};
  // Asked only after the members were read, because reading them is what finds a wrong type. The
  // reply built so far is dropped.
  if (members.malformed()) return RefuseMalformedRequest(webView, op);
  const int sceneIndex = ParseSceneIdString(sceneId);
  Song* song = GetRuntimeSong();
  RequestTrackRef track;
  // The order matters: ResolveRequestTrack runs only with a song present. The path is checked
  // separately, so the reply reports both flags even when the target is bad.
  const bool targetValid = sceneIndex >= 0 && song != nullptr && ResolveRequestTrack(song, request, track);
  const bool pathValid = CheckImportPath(path, reply);
  reply["pathValid"] = pathValid;
  reply["targetValid"] = targetValid;
  const bool checks = pathValid && targetValid;
  const char* failure = kQueueUnavailable;
  // Decoding, the costly step, starts only when both checks passed; otherwise `failure` keeps its
  // initial text, which PostImportReply then ignores.
  const bool ok = checks && QueueBrowserImportToCell(path, track.trackId, sceneIndex, track.kind, &failure);
  PostImportReply(webView, op, std::move(reply), ok, checks, failure);
}

void ExecuteBrowserAddToClipsPoolRequest(platform::WebView* webView, const std::string& path) {
  json reply = {{"path", EchoText(path)}};
  const bool pathValid = CheckImportPath(path, reply);
  reply["pathValid"] = pathValid;
  const char* failure = kQueueUnavailable;
  // There is no target to check, so the path's validity alone decides whether the file is decoded
  // and whether a failure is named.
  const bool ok = pathValid && QueueBrowserAddToClipsPool(path, &failure);
  PostImportReply(webView, "browser:addToClipsPool", std::move(reply), ok, pathValid, failure);
}

}  // namespace tw
