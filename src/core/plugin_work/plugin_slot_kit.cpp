#include "core/plugin_work/plugin_slot_kit.h"

#include <memory>
#include <mutex>

#include "core/plugin_work/plugin_chain_state.h"
#include "core/plugin_work/plugin_retirement.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "runtime/log.h"
#include "runtime/ui_dispatch.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

PluginSlotKit::~PluginSlotKit() { DropHistoryPlugin(replaced); }

PluginSlotKit* PreparePluginMove(Song& song, int32_t toTrackId, int32_t toSlot) {
  if (toTrackId == kMasterId || !SlotInRange(toSlot)) return nullptr;
  auto kit = std::make_unique<PluginSlotKit>();
  {
    std::lock_guard lock(song.structureMutex);
    if (!kit->takeDestination(song, toTrackId, toSlot)) return nullptr;
  }
  return kit->holder ? kit.release() : nullptr;
}

PluginSlotKit* PreparePluginLoad(Song& song, int32_t trackId, int32_t slot, const std::string& path) {
  // Off the UI thread the creation would only be posted there: the core starts the load then.
  if (trackId == kMasterId || !SlotInRange(slot) || !IsUiThread()) return nullptr;
  auto kit = std::make_unique<PluginSlotKit>();
  Track::PluginCreation creation;
  {
    std::lock_guard lock(song.structureMutex);
    if (!kit->takeDestination(song, trackId, slot) || !kit->track->plugin_creation_for(path, creation)) return nullptr;
  }
  // Made in a holder of its own, which nothing renders, and taken out of it.
  {
    PluginFactory staging;
    staging.setOwner(nullptr, trackId);
    staging.createPlugin(creation.type, path, creation.sampleRate, creation.blockSize, slot);
    kit->plugin = staging.takePlugin();
  }
  if (!kit->plugin) {
    TW_LOG(1, 1) << "[DIAG] PluginLoadRefused reason=load_failed trackId=" << trackId << " slot=" << slot
                 << " path=" << path << '\n';
    return kit.release();
  }
  // The plug-in keeps the link of the holder it was made in until it is named again: it is let
  // go here, so that the core's link to the slot frees nothing.
  kit->plugin->setOwner(nullptr);
  if (!kit->placementAllowed(song, trackId, slot)) DropHistoryPlugin(kit->plugin);
  return kit.release();
}

}  // namespace tw
