#include "core/plugin_work/plugin_slot_kit.h"

#include <mutex>
#include <utility>

#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "core/plugin_work/plugin_chain_state.h"
#include "core/plugin_work/plugin_retirement.h"
#include "core/plugin_work/plugin_slot_rules.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "runtime/log.h"
#include "runtime/ui_dispatch.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// The information message of a plug-in the slot rules refuse (InfoMessage code), as for a load.
constexpr int32_t kLoadSlotRuleCode = 1001;

// The kit's destination: the track, its serial and the session, and a holder for the slot when it
// has none. Null when the track does not exist. Caller holds the structure lock.
PluginSlotKit* SlotKitFor(Song& song, int32_t trackId, int32_t slot) {
  Track* track = song.get_track_by_id(trackId);
  if (!track) return nullptr;
  auto kit = new PluginSlotKit;
  kit->track = track;
  kit->trackSerial = track->instanceSerial;
  kit->sessionGeneration = song.projectSessionGeneration.load(std::memory_order_acquire);
  std::lock_guard slots(track->trackMutex);
  if (!track->pluginSlots[static_cast<size_t>(slot)]) kit->holder = track->make_plugin_slot_holder(slot);
  return kit;
}

// Whether the slot rules let `plugin` stay in the track's slot; the page is told when not, as a
// refused load tells it.
bool LoadPlacementAllowed(Song& song, const PluginSlotKit& kit, int32_t trackId, int32_t slot,
                      const std::shared_ptr<IPlugin>& plugin) {
  std::string reason;
  {
    std::lock_guard lock(song.structureMutex);
    Track* track = song.get_track_by_id(trackId);
    // The core refuses the kit when it finds the destination changed.
    if (!track || track != kit.track || track->instanceSerial != kit.trackSerial) return true;
    if (!describePluginPlacementViolation(track, nullptr, slot, plugin, reason)) return true;
  }
  TW_LOG(3, 3) << "[ENGINE][PLUGIN] Reject plugin chain. reason=" << reason << " trackId=" << trackId
               << " slot=" << slot << " path=" << plugin->getPath() << '\n';
  InfoMessage info{trackId, kLoadSlotRuleCode, checkPluginSlotCompatibility(reason)};
  PublishInfoMessage(info);
  return false;
}

}  // namespace

PluginSlotKit::PluginSlotKit() = default;

PluginSlotKit::~PluginSlotKit() {
  DropHistoryPlugin(plugin);
  DropHistoryPlugin(replaced);
  // A holder left here never served its slot: its track may be gone by now.
  if (holder) holder->dropContentListener();
}

bool PluginSlotKit::destinationCurrent(const Song& song, const Track* current) const {
  return current && current == track && current->instanceSerial == trackSerial &&
         song.projectSessionGeneration.load(std::memory_order_acquire) == sessionGeneration;
}

PluginSlotKit* PreparePluginMove(Song& song, int32_t toTrackId, int32_t toSlot) {
  if (toTrackId == kMasterId || !SlotInRange(toSlot)) return nullptr;
  std::lock_guard lock(song.structureMutex);
  PluginSlotKit* kit = SlotKitFor(song, toTrackId, toSlot);
  if (kit && !kit->holder) {
    delete kit;
    return nullptr;
  }
  return kit;
}

PluginSlotKit* PreparePluginLoad(Song& song, int32_t trackId, int32_t slot, const std::string& path) {
  // Off the UI thread the creation would only be posted there: the core starts the load then.
  if (trackId == kMasterId || !SlotInRange(slot) || !IsUiThread()) return nullptr;
  std::unique_ptr<PluginSlotKit> kit;
  Track::PluginCreation creation;
  {
    std::lock_guard lock(song.structureMutex);
    kit.reset(SlotKitFor(song, trackId, slot));
    if (!kit || !kit->track->plugin_creation_for(path, creation)) return nullptr;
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
  if (!LoadPlacementAllowed(song, *kit, trackId, slot, kit->plugin)) DropHistoryPlugin(kit->plugin);
  return kit.release();
}

}  // namespace tw
