#pragma once
// The files of a project's "audio" folder on save: clip WAV files and plug-in state files under
// names that carry the save token, the capture of each plug-in's state, and the recognition of
// an earlier save's files for retirement.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "session/song/pending_project_save.h"

namespace tw {

class AudioClip;
class IPlugin;
class Song;
class ScopedProjectPathUpdate;

// What the writer hands to every SavePluginStateSnapshot call of one save.
struct PluginSnapshotContext {
  std::string token;
  Song* song = nullptr;
  ScopedProjectPathUpdate* pathUpdate = nullptr;
  std::function<void()> earlyRelease;
  std::vector<PendingStateFile> nativeStates;
  std::set<std::string> snapshotNames;
  const nlohmann::json* previousProject = nullptr;
  std::string newProjectPath;
  std::string previousAssetsDir;
  bool stateNotCaptured = false;
  // The slots whose state this save left out, named for the warning after the save.
  std::vector<std::string> statesLeftOut;
  uint64_t deferredVst3Bytes = 0;
  std::vector<PendingStateFile> vst3States;
};

// Writes (or queues) one occupied slot's state file "<slot name stem>_tw_<token>.fxb" in the
// Song's assets folder and sets "SnapshotPath" and/or "RecoverySnapshotStatus" on `entry`. A
// plug-in whose state cannot be taken never stops the save: its slot keeps no "SnapshotPath",
// gets "RecoverySnapshotStatus" "unavailable" and is named in ctx.statesLeftOut. False (the save
// fails) only when the file name is already taken. Thread of the save.
bool SavePluginStateSnapshot(PluginSnapshotContext& ctx, const std::shared_ptr<IPlugin>& plugin,
                             const std::string& pluginPath, const std::string& slotName, bool master,
                             int32_t trackId, int32_t slot, nlohmann::json& entry);

// The text that tells the performer which slots' state a save left out ("" for none).
std::string LeftOutPluginStatesWarning(const std::vector<std::string>& slots, bool spanish);

// The slot's state file name in the previous document (same slot id, same "Path" byte for byte,
// a bare ".fxb" name), or "".
std::string FindPreviousSnapshotName(const nlohmann::json& previous, bool master, int32_t trackId, int32_t slot,
                                     const std::string& pluginPath);

// For a plug-in whose live state is never saved (IsMassiveXVst3Path): copies the previous state
// file under the new name when it can, and returns true; false for every other plug-in.
bool TryReuseExistingSnapshotForProblematicVst3(const std::string& pluginPath, const std::string& previousAssetsDir,
                                                const std::string& assetsDir, const std::string& previousName,
                                                const std::string& newName, const std::string& scope,
                                                int32_t trackId, int32_t slot);

// Whether the plug-in at `path` is the one whose live state a save does not capture (the
// plug-in quirks table's live-state row).
bool IsMassiveXVst3Path(const std::string& path);

// A clip file name of this program's own making: "<digits>_tw_<digits>_<digits>.wav", bare.
bool IsOwnClipAssetName(const std::string& name);
// A state file name the save may reuse or retire: bare, extension ".fxb".
bool IsOwnStateFileName(const std::string& name);

// Full paths (assets folder joined with each name) of the state and clip files `doc`
// references under this program's own names; duplicates kept.
std::vector<std::string> CollectReferencedProjectAssets(const nlohmann::json& doc, const std::string& assetsDir);

// Full paths of the files in the assets folder that a killed save left behind: regular files
// (never a link, and nothing when the folder itself is one) under the names a save writes
// (clip files as IsOwnClipAssetName, "Track_<id>_VstSlot_<n>_tw_<token>.fxb",
// "Master_VstSlot_<n>_tw_<token>.fxb"), last changed before `changedBefore`, and named neither in
// `keep` nor by any project document (".twp", ".twsong", ".json", ".xml") in the folder above
// it. Empty, with a log line, when one of those documents cannot be read. Thread of the save.
std::vector<std::string> CollectStrayProjectAssets(const std::string& assetsDir, const std::set<std::string>& keep,
                                                   std::filesystem::file_time_type changedBefore);

ClipAssetRecord MakeClipAssetRecord(const AudioClip& clip, int32_t sampleRate, int32_t format);

// Writes the record as a RIFF WAV file created O_EXCL|O_NOFOLLOW and fsynced. False (nothing
// left behind) for an empty record, channels or rate below 1, 8 GiB or more of samples, a
// sample count that is not a multiple of the channels, or any file error.
bool WriteClipAsset(const ClipAssetRecord& record, const std::string& path);

// WriteClipAsset with the samples given apart from the record (its own samples are ignored),
// so that a clip can be written without a copy.
bool WriteClipAssetSamples(const ClipAssetRecord& record, std::span<const float> samples, const std::string& path);

// Writes the bytes to a new file (O_EXCL|O_NOFOLLOW), fsynced. False on any error.
bool WriteStateFile(const PendingStateFile& file);

// The parsed JSON of the project document at `path` (CR LF accepted, read as
// ReadProjectDocument reads it), or null when the path is empty or the document cannot be read.
nlohmann::json ReadProjectJsonFile(const std::string& path);

}  // namespace tw
