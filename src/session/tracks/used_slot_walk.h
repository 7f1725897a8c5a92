#pragma once
// The walks over the slots of a track list that the core thread may take after an edit: they
// skip the tracks whose cells hold no slot in use and, in a cell, visit only the slots its index
// keeps, so what they cost follows the session's material, not its tracks x scenes x pool.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/tracks/slot_location.h"
#include "session/tracks/track.h"

namespace tw {

// Calls `visit(const SlotLocation&)` for every slot of `tracks` that may be in use (live,
// recording, or free but holding a clip or MIDI data; see Scene::collect_slots_in_use) and for
// no other, in track, cell and pool order, until it returns false; returns false when it was
// stopped. A track looked at to its end without such a slot gets cellsMayHoldUsedSlots cleared.
// Caller holds the Song's structure mutex; core thread (it prunes the cells' slot indices as the
// block render does).
template <typename Visit>
bool ForEachIndexedSlot(const std::vector<Track*>& tracks, Visit&& visit) {
  for (size_t t = 0; t < tracks.size(); ++t) {
    Track* track = tracks[t];
    if (!track || !track->cellsMayHoldUsedSlots.load(std::memory_order_seq_cst)) continue;
    // Cleared before the look: a slot marked meanwhile sets it again.
    track->cellsMayHoldUsedSlots.store(false, std::memory_order_seq_cst);
    bool holdsUsed = false;
    for (size_t c = 0; c < track->scenes.size(); ++c) {
      Scene* cell = track->scenes[c];
      if (!cell) continue;
      int count = 0;
      const bool whole = cell->visit_slots_in_use(
          [&](Layer* layer, size_t slot) {
            return visit(SlotLocation{track, cell, layer, static_cast<int32_t>(t), static_cast<int32_t>(c),
                                      static_cast<int32_t>(slot)});
          },
          &count);
      holdsUsed = holdsUsed || count != 0;
      if (!whole) {
        // Stopped before the whole track was seen: it keeps counting as maybe used.
        track->cellsMayHoldUsedSlots.store(true, std::memory_order_seq_cst);
        return false;
      }
    }
    if (holdsUsed) track->cellsMayHoldUsedSlots.store(true, std::memory_order_seq_cst);
  }
  return true;
}

// ForEachIndexedSlot for the used (not free) slots alone.
template <typename Visit>
bool ForEachUsedSlot(const std::vector<Track*>& tracks, Visit&& visit) {
  return ForEachIndexedSlot(tracks, [&](const SlotLocation& at) { return at.layer->slotFree || visit(at); });
}

}  // namespace tw
