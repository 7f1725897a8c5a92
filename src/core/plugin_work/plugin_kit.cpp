/*
 * Pins down where a prepared plug-in is to go and tells later whether that place is still the
 * same. The destination is recorded first as session, track pointer and serial; the slot rules and
 * the final check then compare the song's present state with that record. Whatever is still in the
 * kit at its end is let go by the destructor.
 */
#include "core/plugin_work/plugin_kit.h"

#include <mutex>
#include <string>

#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "core/plugin_work/plugin_chain_state.h"
#include "core/plugin_work/plugin_retirement.h"
#include "core/plugin_work/plugin_slot_rules.h"
#include "engine/master.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "runtime/log.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// The information message of a plug-in the slot rules refuse (InfoMessage code), as for a load.
constexpr int32_t kSlotRuleCode = 1001;

}  // namespace

PluginKit::PluginKit() = default;

PluginKit::~PluginKit() {
  DropHistoryPlugin(plugin);
  // A holder left here never served its slot: its track may be gone by now.
  if (holder) holder->dropContentListener();
}

bool PluginKit::takeDestination(Song& song, int32_t trackId, int32_t slot) {
  sessionGeneration = song.projectSessionGeneration.load(std::memory_order_acquire);
  if (trackId == kMasterId) {
    if (!song.master) return false;
    if (!song.master->plugin_slot(slot)) holder = song.master->make_plugin_slot_holder(slot);
    return true;
  }
  Track* destination = song.get_track_by_id(trackId);
  if (!destination) return false;
  track = destination;
  // The serial tells the recorded track from a later one that happens to sit at the same address.
  trackSerial = destination->instanceSerial;
  bool slotHasHolder = false;
  {
    // The lock covers only the look at the slot; a new holder stays in the kit and the slot itself
    // is not changed.
    std::lock_guard slots(destination->trackMutex);
    slotHasHolder = destination->pluginSlots[static_cast<size_t>(slot)] != nullptr;
  }
  if (!slotHasHolder) holder = destination->make_plugin_slot_holder(slot);
  return true;
}

bool PluginKit::placementAllowed(Song& song, int32_t trackId, int32_t slot) const {
  const bool master = trackId == kMasterId;
  std::string reason;
  {
    std::lock_guard lock(song.structureMutex);
    Track* current = master ? nullptr : song.get_track_by_id(trackId);
    // The core refuses the kit when it finds the destination changed.
    if (!destinationCurrent(song, trackId, current)) return true;
    if (!describePluginPlacementViolation(current, master ? song.master : nullptr, slot, plugin, reason)) return true;
  }
  // Logging and publishing wait until the structure lock is released; the reason was filled in
  // under it.
  TW_LOG(3, 3) << "[ENGINE][PLUGIN] Reject plugin chain. reason=" << reason << " trackId=" << trackId
               << " slot=" << slot << " path=" << plugin->getPath() << '\n';
  InfoMessage info{trackId, kSlotRuleCode, checkPluginSlotCompatibility(reason)};
  PublishInfoMessage(info);
  return false;
}

bool PluginKit::destinationCurrent(const Song& song, int32_t trackId, const Track* current) const {
  // For the master bus the recorded track must be null, so a kit made for a track does not match
  // it.
  const bool sameDestination = trackId == kMasterId
                                   ? track == nullptr && song.master != nullptr
                                   : current && current == track && current->instanceSerial == trackSerial;
  return sameDestination && song.projectSessionGeneration.load(std::memory_order_acquire) == sessionGeneration;
}

}  // namespace tw
