/*
 * Recreates a track's plug-ins in its copy, in two steps. TakeDuplicatePluginSources notes the
 * occupied slots of the source as shared pointers with their bypass flags, and
 * MakeDuplicatePlugins later walks that list. For each entry CopyPlugin captures the state in
 * memory, creates the plug-in by path, checks it against the slot rules and only then loads the
 * state through a file. A failed creation or a refusal leaves a placeholder in that slot, and the
 * loop goes on with the next one.
 */
#include "core/commands/track_duplicate_plugins.h"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "core/commands/track_duplicate.h"
#include "core/commands/ui_snapshot_builders.h"
#include "core/plugin_work/plugin_slot_rules.h"
#include "core/plugin_work/plugin_state_transfer.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "runtime/log.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// A null what means that the thrown object was no std::exception, so there is no text to log.
void LogStateException(int32_t sourceId, int slot, const char* what) {
  if (what != nullptr) {
    TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: exception saving plugin snapshot. srcTrackId=" << sourceId
                 << " slot=" << slot << " what=" << what << '\n';
  } else {
    TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: unknown exception saving plugin snapshot. srcTrackId=" << sourceId
                 << " slot=" << slot << '\n';
  }
}

// The state the plug-in's SaveChunk would write, taken in memory; false when it cannot give it.
bool TakeStateInMemory(IPlugin& plugin, int32_t sourceId, int slot, std::string& bytes) {
  try {
    return CapturePluginState(plugin, bytes);
  } catch (const std::exception& e) {
    LogStateException(sourceId, slot, e.what());
  } catch (...) {
    LogStateException(sourceId, slot, nullptr);
  }
  // An exception may leave part of a state in bytes. CopyPlugin loads whatever is not empty, so
  // the part is thrown away here.
  bytes.clear();
  return false;
}

// A slot of the copy whose plug-in could not be had there names it, as a restored one does.
void MarkPlaceholder(Track& copy, int32_t copyId, int32_t slot, const std::string& path, const char* reason) {
  const std::string name = PluginDisplayNameFromPath(path);
  copy.set_missing_plugin(slot, name);
  TW_LOG(1, 1) << "[DIAG] ProjectPluginPlaceholder scope=track trackId=" << copyId << " slot=" << slot
               << " reason=" << reason << " name=" << name << " path=" << path << '\n';
}

// The copy's plug-in reads the source's state from a fresh state file of its own, which goes
// once read; a file that cannot be made or written leaves the plug-in as it came up.
void LoadStateThroughFile(int32_t sourceId, int32_t copyId, int32_t slot, IPlugin& plugin, const std::string& bytes) {
  const std::string file = MakeDuplicateSnapshotPath(sourceId, copyId, slot);
  if (file.empty()) {
    TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: plugin state not taken; the copy loads without it. srcTrackId="
                 << sourceId << " slot=" << slot << '\n';
    return;
  }
  LoadPluginStateThroughFile(plugin, file, bytes, copyId, slot);
}

// Holds trackMutex only while the pointer is read, so callers use the holder unlocked. The slot is
// not range-checked: it must be 0 or more and below kPluginSlotCount.
PluginFactory* HolderOf(Track& track, int32_t slot) {
  std::lock_guard lock(track.trackMutex);
  return track.pluginSlots[static_cast<size_t>(slot)];
}

void CopyPlugin(int32_t sourceId, const DuplicateSourcePlugin& source, Track& copy, int32_t copyId) {
  const int32_t slot = source.slot;
  const std::string path = source.plugin->getPath();
  if (path.empty()) {
    TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: plugin path empty. srcTrackId=" << sourceId << " slot=" << slot
                 << '\n';
    return;
  }
  std::string state;
  // A plug-in that is not loaded is never asked for its state: state stays empty and nothing is
  // logged.
  if (source.plugin->isLoaded() && !TakeStateInMemory(*source.plugin, sourceId, slot, state)) {
    TW_LOG(1, 1) << "[CORETHREAD] TrackDuplicate: plugin state not taken; the copy loads without it. srcTrackId="
                 << sourceId << " slot=" << slot << '\n';
  }
  // On the UI thread the creation runs here and now.
  copy.loadVSTPluginUtf8(path, slot);
  // The load's outcome is read back from the slot: no holder, or a holder without a plug-in,
  // counts as a failed creation.
  PluginFactory* holder = HolderOf(copy, slot);
  const std::shared_ptr<IPlugin> made = holder ? holder->getPlugin() : nullptr;
  if (!made) {
    MarkPlaceholder(copy, copyId, slot, path, "load_failed");
    return;
  }
  holder->setOwner(nullptr, copyId);
  holder->setBypassed(source.bypassed);
  std::string reason;
  if (describePluginPlacementViolation(&copy, nullptr, slot, made, reason)) {
    TW_LOG(3, 3) << "[ENGINE][PLUGIN] Reject plugin chain. reason=" << reason << " trackId=" << copyId
                 << " slot=" << slot << " path=" << path << '\n';
    // The rules judge a plug-in that already exists, so a refused one has to be taken out again.
    // The local pointer made keeps the object alive until this function returns.
    holder->removePlugin();
    InfoMessage info{copyId, 1001, checkPluginSlotCompatibility(reason)};
    PublishInfoMessage(info);
    MarkPlaceholder(copy, copyId, slot, path, "chain_rejected");
    return;
  }
  if (!state.empty()) LoadStateThroughFile(sourceId, copyId, slot, *made, state);
}

}  // namespace

// Slot numbers are kept because the list has no entries for empty slots: plug-ins in slots 0 and 2
// give two entries, numbered 0 and 2.
DuplicatePluginSources TakeDuplicatePluginSources(Track& source) {
  DuplicatePluginSources sources;
  sources.sourceId = source.id;
  sources.trackType = source.type.load();
  for (int32_t slot = 0; slot < Track::kPluginSlotCount; ++slot) {
    PluginFactory* holder = HolderOf(source, slot);
    if (!holder) continue;
    const bool bypassed = holder->isBypassed();
    std::shared_ptr<IPlugin> plugin = holder->getPlugin();
    if (plugin) sources.slots.push_back({slot, std::move(plugin), bypassed});
  }
  return sources;
}

void MakeDuplicatePlugins(const DuplicatePluginSources& sources, Track& copy, int32_t copyId) {
  // With nothing to copy, the copy's type is left untouched as well.
  if (sources.slots.empty()) return;
  copy.set_type(sources.trackType);
  for (const DuplicateSourcePlugin& source : sources.slots) CopyPlugin(sources.sourceId, source, copy, copyId);
}

}  // namespace tw
