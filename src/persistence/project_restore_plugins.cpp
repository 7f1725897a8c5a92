/*
 * Turns saved plug-in entries into loads, for one track or for the master bus. Each entry is
 * checked for a valid slot and path, then for a source that exists and has a supported format, and
 * its path is mapped to the one the library lists. The load is first offered to the command bus;
 * if the bus refuses it, the same entry is loaded directly, with bypass, saved state and editor
 * window applied in that order. A rejected entry is skipped, so the rest of the list still loads.
 */
#include "persistence/project_restore_plugins.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "runtime/log.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/commands/ui_snapshot_builders.h"
#include "engine/master.h"
#include "persistence/project_load_reads.h"
#include "persistence/project_validation.h"
#include "plugin_api/iplugin.h"
#include "plugin_api/vst2_build_switch.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

constexpr int32_t kMasterId = -2;
// An id in this table skips the file, extension and path-mapping steps. One left out would be
// treated as a file path and normally end up reported as missing.
constexpr std::array<const char*, 10> kNativeIds = {
    "native:filter", "native:reverb", "native:delay",      "native:eq",   "native:phaser",
    "native:chorus", "native:flanger", "native:compressor", "native:gain", "native:mastering"};

bool IsNativeId(const std::string& path) {
  return std::any_of(kNativeIds.begin(), kNativeIds.end(), [&](const char* id) { return path == id; });
}

// The path the slot loads the saved plug-in by (PluginPathForSavedPath): a project written while
// the library listed a linked plug-in by its link's target names that target. Logged when it
// differs from the saved one.
std::string LoadPathFor(const std::string& saved, const std::string& scope, int32_t slot) {
  // Built-in ids are not files, so they have no library listing to look up.
  if (IsNativeId(saved)) return saved;
  std::string ext = std::filesystem::path(saved).extension().string();
  // The parameter is unsigned char because std::tolower is undefined for negative char values,
  // which non-ASCII path bytes can be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // Everything but ".so" is looked up as VST3. That holds because the caller has already rejected
  // other extensions: "Synth.SO" gives VST2, "Synth.vst3" gives VST3.
  const std::string path = PluginPathForSavedPath(ext == ".so" ? PluginType::VST2 : PluginType::VST3, saved);
  if (path != saved) {
    TW_LOG(1, 1) << "[DIAG] ProjectPluginPathListed " << scope << "slot=" << slot << " path=" << saved
                 << " listedPath=" << path << '\n';
  }
  return path;
}

// The full path of a state file; empty when the name is empty or would leave the project
// folder (then treated as a missing file).
std::string SnapshotFile(const std::string& projectPath, const std::string& name) {
  std::string resolved;
  if (name.empty() || !ResolveProjectAssetPath(projectPath, name, resolved)) return {};
  return resolved;
}

// Fallback for a load the bus refused. A null track selects the master. The plug-in is loaded
// before its holder is fetched, since bypass, state and editor all act on what that load put in
// the slot.
void LoadOnTheSpot(Song& song, Track* track, int32_t slot, const std::string& path, const std::string& snapshotName,
                   bool bypassed, const std::string& projectPath, bool openEditors) {
  const bool isMaster = track == nullptr;
  PluginFactory* holder = nullptr;
  if (isMaster) {
    if (!song.master) return;
    song.master->loadVSTPlugin(path, slot);
    holder = song.master->plugin_slot(slot);
  } else {
    track->loadVSTPlugin(path.c_str(), slot);
    holder = track->plugin_slot_holder(slot);
    if (!holder) {
      TW_LOG(1, 1) << "[DIAG] ProjectPluginLoadFailed scope=track trackId=" << track->id << " slot=" << slot
                   << " path=" << path << '\n';
      return;
    }
  }
  if (holder) holder->setBypassed(bypassed);
  if (snapshotName.empty()) {
    if (!isMaster) {
      TW_LOG(1, 1) << "No snapshot specified for VST plugin: vstId=" << slot << ". Loading plugin without snapshot.\n";
    }
  } else {
    const std::string file = SnapshotFile(projectPath, snapshotName);
    std::error_code ec;
    // The error_code overload reports a failed test as false instead of throwing, so an unreadable
    // location is handled like a missing state file and the plug-in stays loaded.
    if (!file.empty() && std::filesystem::exists(file, ec)) {
      if (!isMaster) TW_LOG(1, 1) << "Snapshot: " << file << '\n';
      // The local shared_ptr keeps the plug-in alive while its state is being read.
      const std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr;
      if (plugin) {
        plugin->LoadChunk(file.c_str());
      } else if (isMaster) {
        TW_LOG(1, 1) << "Master snapshot apply skipped (plugin not ready yet) vstId=" << slot << '\n';
      } else {
        TW_LOG(1, 1) << "Snapshot apply skipped (plugin not ready yet) vstId=" << slot << '\n';
      }
      if (!isMaster) {
        TW_LOG(1, 1) << "Snapshot loaded for VST plugin: vstId=" << slot << ", snapshotPath=" << file << '\n';
      }
    } else {
      // A rejected name has no resolved path, so the log shows the name as saved.
      const std::string shown = file.empty() ? snapshotName : file;
      if (isMaster) {
        TW_LOG(1, 1) << "[DIAG] ProjectPluginSnapshotMissing scope=master slot=" << slot << " snapshot=" << shown
                     << '\n';
      } else {
        TW_LOG(1, 1) << "[DIAG] ProjectPluginSnapshotMissing scope=track trackId=" << track->id << " slot=" << slot
                     << " snapshot=" << shown << '\n';
      }
    }
  }
  if (openEditors) {
    if (isMaster) {
      song.master->showPluginWindow(slot);
    } else {
      track->showPluginWindow(slot);
    }
  }
}

}  // namespace

bool IsProjectPluginSourceAvailable(const std::string& path) {
  if (IsNativeId(path)) return true;
  if (path.empty()) return false;
  std::error_code ec;
  const bool exists = std::filesystem::exists(std::filesystem::path(path), ec);
  return !ec && exists;
}

// Looks only at the last extension, lower-cased, and never at the disk: "Synth.VST3" passes, while
// "synth.so.1" has the extension ".1" and fails.
bool IsProjectPluginSourceSupported(const std::string& path) {
  if (IsNativeId(path)) return true;
  if (path.empty()) return false;
  // An exception while the path is taken apart makes this one entry unsupported instead of ending
  // the whole restore.
  try {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    // The tracks and the master load a saved VST2 plug-in again only where the build hosts them.
    return ext == ".vst3" || (kVst2Enabled && ext == ".so");
  } catch (const std::exception&) {
    return false;
  }
}

// Builds the command with heap-held copies of both strings. An empty state path covers both an
// entry that names no state and a rejected name; whether the file exists is not tested here.
bool QueueDeferredPluginRestore::operator()(int32_t trackId, int32_t slot, const std::string& path,
                                            const std::string& snapshotName, bool bypassed) const {
  cmd::TrackLoadPlugin load;
  load.trackId = trackId;
  load.slot = slot;
  load.path = HeapBox<std::string>::make(path);
  // A name that would leave the project folder now is dropped: the plug-in keeps its defaults.
  load.snapshotPath = HeapBox<std::string>::make(SnapshotFile(projectPath_, snapshotName));
  load.openWindowWhenReady = openEditors_ ? 1 : 0;
  load.projectRestore = 1;
  load.bypassed = bypassed ? 1 : 0;
  CoreCommand command(load);
  if (TryPostCoreCommand(command)) return true;
  // After a refusal the command still belongs to this function, so its heap strings are released
  // here. After a successful post they must not be, hence the earlier return.
  ReleaseCoreCommand(command);
  TW_LOG(1, 1) << "[DIAG] DeferredPluginRestoreQueueFailed trackId=" << trackId << " slot=" << slot
               << " path=" << path << '\n';
  return false;
}

// Entries are handled in list order and independently of each other; two entries for the same slot
// are both passed on. Anything but an array restores nothing.
void RestoreProjectPlugins(Song& song, Track* track, const nlohmann::json& list, const std::string& projectPath,
                           bool openEditors) {
  if (!list.is_array()) return;
  const QueueDeferredPluginRestore queue(projectPath, openEditors);
  const int32_t trackId = track ? track->id : kMasterId;
  for (const nlohmann::json& entry : list) {
    if (!entry.is_object()) continue;
    // A missing "Id" becomes -1, which the range check below rejects.
    const int32_t slot = LoadInt(entry, "Id", -1);
    const std::string path = LoadString(entry, "Path", {});
    const std::string snapshot = LoadString(entry, "SnapshotPath", {});
    const bool bypassed = LoadBool(entry, "Bypassed", false);
    const std::string scope = track ? "scope=track trackId=" + std::to_string(trackId) + " " : "scope=master ";
    // Must come before the slot is used: valid slots run from 0 to kPluginSlotCount - 1, and the
    // same bound applies to the master.
    if (slot < 0 || slot >= Track::kPluginSlotCount || path.empty()) {
      TW_LOG(1, 1) << "[DIAG] ProjectPluginDataInvalid " << scope << "slot=" << slot << " path=" << path << '\n';
      continue;
    }
    // Kept in a variable because it also picks the log line: a ".dll" that does not exist is
    // reported as missing, one that exists as unsupported.
    const bool available = IsProjectPluginSourceAvailable(path);
    if (!available || !IsProjectPluginSourceSupported(path)) {
      const std::string name = PluginDisplayNameFromPath(path);
      // Only a track records the missing plug-in's name for its slot; for the master the log line
      // is the only trace.
      if (track) track->set_missing_plugin(slot, name);
      TW_LOG(1, 1) << "[DIAG] " << (available ? "ProjectPluginUnsupported " : "ProjectPluginMissing ") << scope
                   << "slot=" << slot << " name=" << name << " path=" << path << '\n';
      continue;
    }
    // Removes any earlier missing mark before the load, whichever of the two ways it then takes.
    if (track) track->clear_missing_plugin(slot);
    const std::string loadPath = LoadPathFor(path, scope, slot);
    // A posted entry must not reach the direct load as well, or the slot would be loaded twice.
    if (queue(trackId, slot, loadPath, snapshot, bypassed)) continue;
    LoadOnTheSpot(song, track, slot, loadPath, snapshot, bypassed, projectPath, openEditors);
  }
}

}  // namespace tw
