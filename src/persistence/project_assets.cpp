// The assets of a project save: clip WAV files and plug-in state files, each a new file under a
// name carrying the save token, and the recognition of an earlier save's files.
#include "persistence/project_assets.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/ui_dispatch.h"
#include "persistence/project_json_reads.h"
#include "persistence/project_save_records.h"
#include "persistence/project_validation.h"
#include "platform/file_system.h"
#include "platform/replace_file.h"
#include "plugin_api/iplugin.h"
#include "plugin_hosts/plugin_quirks.h"
#include "session/media/audio_clip.h"
#include "session/media/audio_file.h"
#include "session/song/song.h"

namespace tw {

namespace {

// The total of captured VST3 state bytes one save context may hold in memory (64 MiB). A state
// that would exceed it is written to its file at once.
constexpr uint64_t kDeferredVst3Budget = 64ull << 20;
// Clips whose float samples take 8 GiB or more are refused before a file is created.
constexpr uint64_t kMaxClipSampleBytes = 8ull << 30;
// A RIFF file counts its size in 32 bits: the sample data must leave room for the header.
constexpr uint64_t kMaxRiffDataBytes = 0xFFFFFFFFull - 64;
// Clip samples reach the file through one buffer of this size, copied or converted piece by
// piece. Handing write(2) the clip's own memory made the kernel touch each of its pages for the
// first time, which measured several times slower than the disk here; a small buffer is touched
// once and stays warm.
constexpr size_t kWritePieceBytes = size_t{128} << 10;

// The text is never converted to a number, so a digit run of any length passes without overflow.
// The unsigned char parameter matters: isdigit is undefined for negative char values.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Names read from a document are joined to the assets folder. A separator or ".." would lead the
// path elsewhere, and a NUL would cut it short in a system call.
bool IsBareName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool HasExtension(const std::string& name, const std::string& ext) {
  // The strict comparison refuses a name that is nothing but the extension, and letter case
  // counts: ".wav" and "7.WAV" both fail for ".wav".
  return name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

// "<digits>_<digits>": a save token.
bool IsSaveToken(const std::string& s) {
  // Splits at the first underscore, so "12_34" passes, while "12_" has an empty half and "1_2_3"
  // leaves "2_3", which is not all digits.
  const size_t us = s.find('_');
  return us != std::string::npos && AllDigits(s.substr(0, us)) && AllDigits(s.substr(us + 1));
}

// A state file name a save of this program writes: "Track_<id>_VstSlot_<slot>_tw_<token>.fxb"
// or "Master_VstSlot_<slot>_tw_<token>.fxb".
bool IsSaveWrittenStateFileName(const std::string& name) {
  if (!IsBareName(name) || !HasExtension(name, ".fxb")) return false;
  const std::string stem = name.substr(0, name.size() - 4);
  const size_t tw = stem.find("_tw_");
  // Traced for "Track_3_VstSlot_0_tw_12_34.fxb": the token is "12_34" and the slot part
  // "Track_3_VstSlot_0". "_VstSlot_" is then found at 7, which leaves "3" as the id and, 9
  // characters on, "0" as the slot.
  if (tw == std::string::npos || !IsSaveToken(stem.substr(tw + 4))) return false;
  const std::string slot = stem.substr(0, tw);
  const std::string master = "Master_VstSlot_";
  if (slot.compare(0, master.size(), master) == 0) return AllDigits(slot.substr(master.size()));
  const std::string track = "Track_";
  if (slot.compare(0, track.size(), track) != 0) return false;
  const size_t vst = slot.find("_VstSlot_", track.size());
  return vst != std::string::npos && AllDigits(slot.substr(track.size(), vst - track.size())) &&
         AllDigits(slot.substr(vst + 9));
}

// The extensions a project document may carry (those the open dialog offers), any letter case.
bool IsProjectDocumentName(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* ext : {".twp", ".twsong", ".json", ".xml"}) {
    if (HasExtension(lower, ext)) return true;
  }
  return false;
}

bool PathExists(const std::string& path) {
  // lstat does not follow links, so a link whose target is gone still counts as an existing path.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path, uint64_t* size = nullptr) {
  struct stat st {};
  // A symbolic link is not a regular file here, even when it points to one. `size` is written on
  // success alone.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// A plug-in's state call; one that throws counts as a failed capture.
template <typename Call>
bool GuardedStateCall(const std::string& pluginPath, Call call) {
  try {
    return call();
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveWarning code=plugin_state_exception plugin=" << pluginPath
                 << " what=" << e.what() << '\n';
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveWarning code=plugin_state_exception plugin=" << pluginPath
                 << " what=unknown\n";
  }
  return false;
}

// One slot whose state this save could not take: the slot stays in the document (its plug-in
// loads again, with its defaults), the file is not left behind, and the slot is named for the
// warning after the save.
bool LeaveStateOut(PluginSnapshotContext& ctx, IPlugin& plugin, const std::string& pluginPath,
                   const std::string& file, bool master, int32_t trackId, int32_t slot, nlohmann::json& entry,
                   const char* reason) {
  // The plug-in may have left a partial file. ENOENT is the ordinary case for a state that was
  // captured in memory and never reached the disk.
  const int error = platform::CurrentFileSystem().unlink(file);
  if (error != 0 && error != ENOENT) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveWarning code=plugin_state_file_not_removed path=" << file
                 << " error=" << std::strerror(error) << '\n';
  }
  // The document must not name the file just removed, so the key goes and the status takes its
  // place.
  entry.erase("SnapshotPath");
  entry["RecoverySnapshotStatus"] = "unavailable";
  std::string name = plugin.getName();
  if (name.empty()) name = std::filesystem::path(pluginPath).stem().string();
  ctx.statesLeftOut.push_back(name + (master ? " (master, slot " : " (track " + std::to_string(trackId) + ", slot ") +
                              std::to_string(slot) + ")");
  TW_LOG(1, 1) << "[DIAG] ProjectSaveWarning code=plugin_state_left_out reason=" << reason
               << " scope=" << (master ? "master" : "track") << " trackId=" << trackId << " slot=" << slot
               << " path=" << file << " plugin=" << pluginPath << '\n';
  // True means the slot has been dealt with, not that its state was saved; the caller returns it
  // as its own result, so the save goes on.
  return true;
}

void PutLe(std::string& out, uint64_t value, int bytes) {
  // Shifting gives little-endian bytes on any host: 258 in two bytes is 02 01. Bits above the
  // requested bytes are dropped, so the caller must keep the value in range.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Writes `samples` as T, each through `encode`, piece by piece; 0 or the first errno.
template <typename T, typename Encode>
int WriteEncodedSamples(platform::FileSystem& fs, int fd, std::span<const float> samples, Encode encode) {
  // One piece is 32768 floats or 65536 16-bit samples. The last piece is shorter, and the loop
  // ends at the first write error, which is returned.
  std::vector<T> piece(kWritePieceBytes / sizeof(T));
  int error = 0;
  for (size_t at = 0; at < samples.size() && error == 0; at += piece.size()) {
    const size_t n = std::min(piece.size(), samples.size() - at);
    std::transform(samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.begin() + static_cast<std::ptrdiff_t>(at + n), piece.begin(), encode);
    error = fs.writeAll(fd, piece.data(), n * sizeof(T));
  }
  return error;
}

std::string WavHeader(int32_t channels, int32_t sampleRate, bool asFloat, uint64_t dataBytes, uint64_t frames) {
  const int bits = asFloat ? 32 : 16;
  const int blockAlign = channels * bits / 8;
  std::string h;
  // The float form has an 18-byte format chunk, because of the extension size field, and a 12-byte
  // "fact" chunk. The header is 58 bytes long for float and 44 for 16-bit, both within the 64 that
  // kMaxRiffDataBytes leaves free.
  const uint64_t fmtSize = asFloat ? 18 : 16;
  const uint64_t factBytes = asFloat ? 12 : 0;
  h += "RIFF";
  // The RIFF size leaves out its own 8 bytes: 36 + dataBytes for 16-bit and 50 + dataBytes for
  // float. It must change together with any chunk added below.
  PutLe(h, 4 + (8 + fmtSize) + factBytes + 8 + dataBytes, 4);
  h += "WAVEfmt ";
  PutLe(h, fmtSize, 4);
  // The WAVE format tag: 3 is IEEE float, 1 is integer PCM.
  PutLe(h, asFloat ? 3 : 1, 2);
  PutLe(h, static_cast<uint64_t>(channels), 2);
  PutLe(h, static_cast<uint64_t>(sampleRate), 4);
  PutLe(h, static_cast<uint64_t>(sampleRate) * static_cast<uint64_t>(blockAlign), 4);
  PutLe(h, static_cast<uint64_t>(blockAlign), 2);
  PutLe(h, static_cast<uint64_t>(bits), 2);
  if (asFloat) {
    PutLe(h, 0, 2);
    h += "fact";
    PutLe(h, 4, 4);
    // Sample frames, not single samples: 1000 stereo samples are 500 frames.
    PutLe(h, frames, 4);
  }
  h += "data";
  PutLe(h, dataBytes, 4);
  return h;
}

// An entry's "Id", or -1 when it is absent or holds no number a 64-bit id can be (1e73 is none).
int64_t EntryId(const nlohmann::json& entry) {
  int64_t id = -1;
  return ReadJsonInt64(entry, "Id", id) == JsonRead::kOk ? id : -1;
}

// Copies the slot's list of the previous document: "Master"."VSTPlugins" or the first track
// entry with this id that has "VSTPlugins".
const nlohmann::json* PreviousSlotList(const nlohmann::json& previous, bool master, int32_t trackId) {
  if (!previous.is_object()) return nullptr;
  if (master) {
    const auto m = previous.find("Master");
    if (m == previous.end() || !m->is_object()) return nullptr;
    const auto list = m->find("VSTPlugins");
    // Points into `previous`, so the result must not outlive that document or a change to it.
    return list == m->end() ? nullptr : &*list;
  }
  const auto tracks = previous.find("AudioTracks");
  if (tracks == previous.end() || !tracks->is_array()) return nullptr;
  for (const nlohmann::json& t : *tracks) {
    if (!t.is_object()) continue;
    const int64_t id = EntryId(t);
    const auto list = t.find("VSTPlugins");
    // A track with the right id but no list does not end the search.
    if (id == trackId && list != t.end()) return &*list;
  }
  return nullptr;
}

void AppendStateFiles(const nlohmann::json& list, const std::string& assetsDir, std::vector<std::string>& out) {
  if (!list.is_array()) return;
  for (const nlohmann::json& e : list) {
    if (!e.is_object()) continue;
    const auto snap = e.find("SnapshotPath");
    if (snap == e.end() || !snap->is_string()) continue;
    const std::string name = snap->get<std::string>();
    // A name with a path or another extension is passed over, so it is never reported as an asset
    // of the project.
    if (IsOwnStateFileName(name)) out.push_back(JoinPath(assetsDir, name));
  }
}

}  // namespace

// The quirk table decides. A plug-in with this quirk has its state taken live just in the one case
// SavePluginStateSnapshot() allows; otherwise the file of the previous save is copied.
bool IsMassiveXVst3Path(const std::string& path) { return HasPluginQuirk(PluginQuirk::kLiveStateNotSaved, path); }

bool IsOwnClipAssetName(const std::string& name) {
  if (!IsBareName(name) || !HasExtension(name, ".wav")) return false;
  const std::string stem = name.substr(0, name.size() - 4);
  const size_t tw = stem.find("_tw_");
  // A clip file is "<digits>_tw_<digits>_<digits>.wav". "7_tw_12_34.wav" passes; "kick.wav" does
  // not, so it is neither collected as a project asset nor listed as stray.
  if (tw == std::string::npos) return false;
  const std::string rest = stem.substr(tw + 4);
  const size_t us = rest.find('_');
  if (us == std::string::npos) return false;
  return AllDigits(stem.substr(0, tw)) && AllDigits(rest.substr(0, us)) && AllDigits(rest.substr(us + 1));
}

// Wider than IsSaveWrittenStateFileName(): any bare ".fxb" name in a document counts as a
// reference, while a file must match the full pattern before it can be called stray.
bool IsOwnStateFileName(const std::string& name) { return IsBareName(name) && HasExtension(name, ".fxb"); }

// Reads the master slots, the track slots and the clips. A member that is absent or of another
// type is passed over without an error, and a file named twice is listed twice.
std::vector<std::string> CollectReferencedProjectAssets(const nlohmann::json& doc, const std::string& assetsDir) {
  std::vector<std::string> out;
  if (!doc.is_object()) return out;
  const auto master = doc.find("Master");
  if (master != doc.end() && master->is_object()) {
    const auto list = master->find("VSTPlugins");
    if (list != master->end()) AppendStateFiles(*list, assetsDir, out);
  }
  const auto tracks = doc.find("AudioTracks");
  if (tracks != doc.end() && tracks->is_array()) {
    for (const nlohmann::json& t : *tracks) {
      if (!t.is_object()) continue;
      const auto list = t.find("VSTPlugins");
      if (list != t.end()) AppendStateFiles(*list, assetsDir, out);
    }
  }
  const auto clips = doc.find("AudioClips");
  if (clips != doc.end() && clips->is_array()) {
    for (const nlohmann::json& c : *clips) {
      if (!c.is_object()) continue;
      const auto file = c.find("Filename");
      if (file == c.end() || !file->is_string()) continue;
      const std::string name = file->get<std::string>();
      if (IsOwnClipAssetName(name)) out.push_back(JoinPath(assetsDir, name));
    }
  }
  return out;
}

// Works in two passes: first gather each name in use, from `keep` and from the project documents
// beside the assets folder, then list the files that carry a save's name pattern and are not among
// them. It deletes nothing. Whenever the set of names in use cannot be completed, the answer must
// be empty, or files of another project would be listed.
std::vector<std::string> CollectStrayProjectAssets(const std::string& assetsDir, const std::set<std::string>& keep,
                                                   std::filesystem::file_time_type changedBefore) {
  namespace fs = std::filesystem;
  // "/p/audio/" has an empty last part, and its parent_path() is "/p/audio" itself. The trailing
  // separator must go first, or the search for documents below would look inside the assets
  // folder.
  fs::path folder(assetsDir);
  while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  std::error_code ec;
  // Never through a link: an "audio" that is one is left alone, and so is every entry that is.
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) return {};
  std::set<std::string> named = keep;
  for (const fs::directory_entry& e : fs::directory_iterator(folder.parent_path(), ec)) {
    std::error_code ee;
    // This test follows links, unlike those on the assets, so a project document reached through a
    // link still protects its files.
    if (!e.is_regular_file(ee) || !IsProjectDocumentName(e.path().filename().string())) continue;
    const nlohmann::json doc = ReadProjectJsonFile(e.path().string());
    if (doc.is_null()) {
      // What an unreadable project names is unknown, so nothing of the folder is taken as stray.
      TW_LOG(1, 1) << "[DIAG] ProjectSaveStrayAssetsSkipped reason=unreadable_document path=" << e.path().string()
                   << '\n';
      return {};
    }
    for (const std::string& file : CollectReferencedProjectAssets(doc, assetsDir)) {
      named.insert(fs::path(file).filename().string());
    }
  }
  // The parent folder could not be opened, so no project was read and nothing can be called
  // unused.
  if (ec) return {};
  std::vector<std::string> stray;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (named.count(name) != 0 || !(IsOwnClipAssetName(name) || IsSaveWrittenStateFileName(name))) continue;
    std::error_code ee;
    if (!fs::is_regular_file(e.symlink_status(ee)) || ee) continue;
    const fs::file_time_type changed = e.last_write_time(ee);
    // A file as new as the limit is left out, and so is one whose time cannot be read.
    if (ee || changed >= changedBefore) continue;
    stray.push_back(JoinPath(folder.string(), name));
  }
  if (ec) return {};
  return stray;
}

std::string FindPreviousSnapshotName(const nlohmann::json& previous, bool master, int32_t trackId, int32_t slot,
                                     const std::string& pluginPath) {
  try {
    const nlohmann::json* list = PreviousSlotList(previous, master, trackId);
    if (!list || !list->is_array()) return {};
    for (const nlohmann::json& e : *list) {
      if (!e.is_object()) continue;
      if (EntryId(e) != slot) continue;
      // The path must match as well as the slot, or a plug-in put into a slot later would be given
      // its predecessor's state. value() throws when the member is not a string; the catch below
      // then ends the search with an empty name.
      if (e.value("Path", std::string()) != pluginPath) continue;
      const std::string name = e.value("SnapshotPath", std::string());
      if (IsOwnStateFileName(name)) return name;
    }
  } catch (const std::exception&) {
    return {};
  }
  return {};
}

// Returns true for each plug-in with the quirk, even when nothing could be copied: it means that
// the live capture is to be skipped. The caller must look for the target file itself to learn
// whether a state is there. False leaves the capture to the caller.
bool TryReuseExistingSnapshotForProblematicVst3(const std::string& pluginPath, const std::string& previousAssetsDir,
                                                const std::string& assetsDir, const std::string& previousName,
                                                const std::string& newName, const std::string& scope,
                                                int32_t trackId, int32_t slot) {
  if (!IsMassiveXVst3Path(pluginPath)) return false;
  const auto where = [&] {
    std::ostringstream s;
    s << " scope=" << scope << " trackId=" << trackId << " slot=" << slot;
    return s.str();
  }();
  if (previousName.empty()) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveSkipped" << where << " reason=massive_x_no_previous_snapshot\n";
    return true;
  }
  const std::string source = JoinPath(previousAssetsDir, previousName);
  const std::string target = JoinPath(assetsDir, newName);
  std::error_code ec;
  if (!std::filesystem::exists(source, ec) || ec) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotReuseMissing" << where << " source=" << source << '\n';
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveSkipped" << where
                 << " reason=massive_x_live_save_avoided previousSnapshotUnavailable=1\n";
    return true;
  }
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
  // A copy takes its source's mode; in the program's own folders (a recovery checkpoint) it is
  // this user's alone.
  if (!ec && NewFileModeFor(target) == platform::kPrivateFileMode) {
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ec);
  }
  // fsyncPath's errno becomes an error code, where 0 means success. It runs after a successful
  // copy alone, so an earlier error is not overwritten.
  if (!ec) ec = std::error_code(platform::CurrentFileSystem().fsyncPath(target), std::generic_category());
  if (ec) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotReuseError" << where << " source=" << source << " target=" << target
                 << " error=" << ec.message() << '\n';
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveSkipped" << where
                 << " reason=massive_x_live_save_avoided previousSnapshotUnavailable=1\n";
    return true;
  }
  TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveSkipped" << where
               << " reason=massive_x_live_save_avoided copiedPreviousSnapshot=1 source=" << source
               << " target=" << target << '\n';
  return true;
}

// Takes one slot's state by one of four routes: native text held in memory, a copy of the previous
// save's file, VST3 bytes in memory, or a file the plug-in writes itself. False is returned in one
// case, when the target path already exists; a state that cannot be taken still gives true, with
// the entry marked "unavailable".
bool SavePluginStateSnapshot(PluginSnapshotContext& ctx, const std::shared_ptr<IPlugin>& plugin,
                             const std::string& pluginPath, const std::string& slotName, bool master,
                             int32_t trackId, int32_t slot, nlohmann::json& entry) {
  Song& song = *ctx.song;
  // With token "12_34", a slot name "Track_3_VstSlot_0.fxb" becomes
  // "Track_3_VstSlot_0_tw_12_34.fxb", the form IsSaveWrittenStateFileName() recognises.
  const std::string name = std::filesystem::path(slotName).stem().string() + "_tw_" + ctx.token + ".fxb";
  const std::string file = JoinPath(song.assetsDir, name);
  if (PathExists(file)) return false;
  // Recorded before anything is written, so that a file left half done by a failure is on the list
  // too.
  ctx.pathUpdate->createdFiles.push_back(file);
  const PluginType type = plugin->getPluginType();

  if (type == PluginType::NATIVE && ctx.earlyRelease) {
    std::ostringstream text;
    const bool ok = GuardedStateCall(pluginPath, [&] { return plugin->getNativeStateText(text); });
    if (!ok || !text) {
      return LeaveStateOut(ctx, *plugin, pluginPath, file, master, trackId, slot, entry,
                           "native_state_capture_failed");
    }
    std::string bytes = text.str();
    if (bytes.empty()) {
      return LeaveStateOut(ctx, *plugin, pluginPath, file, master, trackId, slot, entry, "native_state_empty");
    }
    // No file exists yet: the entry names it now, and the bytes wait in the context. Whoever owns
    // the context must write them, or the document would name a missing file.
    ctx.nativeStates.push_back({file, std::move(bytes)});
    ctx.snapshotNames.insert(name);
    entry["SnapshotPath"] = name;
    return true;
  }

  // Stands in when there is no previous document. It is a JSON null, for which the search returns
  // an empty name.
  static const nlohmann::json kNoDocument;
  const std::string previousName =
      FindPreviousSnapshotName(ctx.previousProject ? *ctx.previousProject : kNoDocument, master, trackId, slot,
                               pluginPath);
  // A plug-in with the quirk is captured live on the UI thread while no recovery save is running.
  // In all other cases the call below handles it, so the later branches see such a plug-in with
  // this flag set or not at all.
  const bool liveMassive = IsMassiveXVst3Path(pluginPath) && song.recoverySaveInProgress.load() == 0 && IsUiThread();
  bool captured = false;
  bool queued = false;
  if (!liveMassive && TryReuseExistingSnapshotForProblematicVst3(pluginPath, ctx.previousAssetsDir, song.assetsDir,
                                                                 previousName, name, master ? "master" : "track",
                                                                 trackId, slot)) {
    // Set even when the copy succeeded, because the copied state is that of an earlier save and
    // not the plug-in's present one.
    ctx.stateNotCaptured = true;
    if (!IsRegularFile(file)) {
      entry["RecoverySnapshotStatus"] = "unavailable";
      TW_LOG(1, 1) << "[DIAG] ProjectPluginSnapshotUnavailable scope=" << (master ? "master" : "track")
                   << " trackId=" << trackId << " slot=" << slot << " reason=compatibility_no_previous_snapshot\n";
      return true;
    }
    entry["RecoverySnapshotStatus"] = "reused_previous";
    captured = true;
  } else if (type == PluginType::VST3 && ctx.earlyRelease && IsUiThread() && !liveMassive) {
    std::string bytes;
    captured = GuardedStateCall(pluginPath, [&] { return plugin->CaptureProjectSnapshotBytes(bytes); }) &&
               !bytes.empty();
    if (captured) {
      // Only queued bytes count. With 60 MiB queued, a state of 5 MiB is written now and the total
      // stays at 60, so a later one of 3 MiB can still be queued.
      if (ctx.deferredVst3Bytes + bytes.size() > kDeferredVst3Budget) {
        captured = WriteStateFile({file, std::move(bytes)});
      } else {
        ctx.deferredVst3Bytes += bytes.size();
        ctx.vst3States.push_back({file, std::move(bytes)});
        queued = true;
      }
    }
  } else {
    if (liveMassive) {
      TW_LOG(1, 1) << "[DIAG] MassiveXManualStateSave phase=begin trackId=" << trackId << " slot=" << slot
                   << " path=" << file << '\n';
    }
    captured = GuardedStateCall(pluginPath, [&] { return plugin->SaveChunk(file.c_str()); });
    // The plug-in wrote the file itself: make it durable before the document names it.
    if (captured && IsRegularFile(file)) platform::CurrentFileSystem().fsyncPath(file);
    if (liveMassive) {
      TW_LOG(1, 1) << "[DIAG] MassiveXManualStateSave phase=end trackId=" << trackId << " slot=" << slot
                   << " saved=" << (captured ? 1 : 0) << '\n';
    }
  }
  uint64_t size = 0;
  // A queued state has no file to test yet. For the other routes the plug-in's or the copy's
  // success is not enough: an absent or empty file counts as a failed capture.
  if (captured && (queued || (IsRegularFile(file, &size) && size > 0))) {
    ctx.snapshotNames.insert(name);
    entry["SnapshotPath"] = name;
    return true;
  }
  return LeaveStateOut(ctx, *plugin, pluginPath, file, master, trackId, slot, entry, "plugin_snapshot_write_failed");
}

std::string LeftOutPluginStatesWarning(const std::vector<std::string>& slots, bool spanish) {
  if (slots.empty()) return {};
  std::string text = spanish ? "El proyecto se ha guardado, pero no se pudo guardar el estado de estos plugins; "
                               "se cargarán con sus ajustes predeterminados: "
                             : "The project was saved, but the state of these plug-ins could not be saved; "
                               "they will load with their default settings: ";
  // The parts come from LeaveStateOut() already worded, so two slots read "Synth (track 3, slot
  // 0), Reverb (master, slot 1)" before the closing full stop.
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i != 0) text += ", ";
    text += slots[i];
  }
  return text + ".";
}

ClipAssetRecord MakeClipAssetRecord(const AudioClip& clip, int32_t sampleRate, int32_t format) {
  ClipAssetRecord r;
  r.clipId = clip.id;
  r.channels = clip.channels;
  r.name = clip.name;
  r.keepInPool = clip.keepInPool;
  r.sampleRate = sampleRate;
  r.format = format;
  // The samples are copied, so the record can be written later without reading the clip again.
  r.samples.assign(clip.samples.begin(), clip.samples.end());
  return r;
}

bool WriteClipAsset(const ClipAssetRecord& record, const std::string& path) {
  return WriteClipAssetSamples(record, record.samples, path);
}

// Writes `samples`, not record.samples; the record supplies just the channels, rate and format.
// All size tests come before the file is created, so a refused clip leaves nothing on disk.
bool WriteClipAssetSamples(const ClipAssetRecord& record, std::span<const float> samples, const std::string& path) {
  if (samples.empty() || record.channels <= 0 || record.sampleRate <= 0) return false;
  const uint64_t sampleBytes = samples.size() * sizeof(float);
  if (sampleBytes >= kMaxClipSampleBytes) return false;
  // Whole frames only: 5 samples in 2 channels are refused.
  if (samples.size() % static_cast<size_t>(record.channels) != 0) return false;
  const bool asFloat = record.format == 1;
  // 16-bit data takes half the float size, so a clip too long for a float WAV may still fit as
  // PCM.
  const uint64_t dataBytes = asFloat ? sampleBytes : samples.size() * sizeof(int16_t);
  if (dataBytes > kMaxRiffDataBytes) return false;
  const uint64_t frames = samples.size() / static_cast<size_t>(record.channels);

  platform::FileSystem& fs = platform::CurrentFileSystem();
  // Creation fails when the path exists, so the unlink on error below can remove no file but the
  // one made here.
  const int fd = fs.createExclusive(path, NewFileModeFor(path));
  if (fd < 0) return false;
  const std::string header = WavHeader(record.channels, record.sampleRate, asFloat, dataBytes, frames);
  int error = fs.writeAll(fd, header.data(), header.size());
  if (error == 0 && asFloat) {
    error = WriteEncodedSamples<float>(fs, fd, samples, [](float x) { return x; });
  } else if (error == 0) {
    error = WriteEncodedSamples<int16_t>(fs, fd, samples, [](float x) { return FloatToPcm16(x); });
  }
  if (error == 0) error = fs.fsync(fd);
  // Closed whatever happened before, so the descriptor is not leaked. A close error also fails the
  // write, but the first error is the one kept.
  const int closeError = fs.close(fd);
  if (error == 0) error = closeError;
  if (error != 0) fs.unlink(path);
  return error == 0;
}

bool WriteStateFile(const PendingStateFile& file) {
  return platform::WriteNewFileDurably(platform::CurrentFileSystem(), file.path, file.bytes,
                                      NewFileModeFor(file.path)) == 0;
}

nlohmann::json ReadProjectJsonFile(const std::string& path) {
  if (path.empty()) return nullptr;
  nlohmann::json doc;
  std::string code;
  // Null stands for an empty path and for a failed read alike. CollectStrayProjectAssets() relies
  // on it to stop when a document cannot be read.
  if (!ReadProjectDocument(path, doc, code)) return nullptr;
  return doc;
}

}  // namespace tw
