#pragma once
// The picture of one plug-in chain the page draws: which of the 32 slots are occupied, bypassed
// or missing, the plug-in names, and the built-in effects' instance ids and parameter values.
// Core thread.
#include <cstdint>

#include "bus/plugin_slots_changed.h"

namespace tw {

class Master;
class Song;
class Track;

// The track id the plug-in commands give the master bus.
inline constexpr int32_t kMasterId = -2;

// True for an insert slot index of a chain (0..31).
inline bool SlotInRange(int32_t slot) { return slot >= 0 && slot < kPluginChainSlots; }

// Fills every per-slot field of `record` from the master bus's slots (missing is never set).
// trackId and changedSlot are the caller's. A null master leaves every slot empty.
void capturePluginChainState(PluginSlotsChanged& record, Master* master);
// The same for a track's slots; a slot marked missing reports missing and its recorded name.
void capturePluginChainState(PluginSlotsChanged& record, Track* track);

// Captures the chain of `trackId` (-2 the master bus) and publishes it as PluginSlotsChanged
// with `changedSlot`; a target that does not exist publishes an all-empty record for the id.
void PublishPluginChainState(Song* song, int32_t trackId, int32_t changedSlot);

// Publishes PluginWindowStateChanged: the editor window of the slot opened or closed.
void PublishWindowState(int32_t trackId, int32_t slot, bool open);

}  // namespace tw
