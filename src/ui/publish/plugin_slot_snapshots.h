#pragma once
// What the page last saw of each plug-in chain (a track's, or the master bus's under -2): the
// pump sends "pluginSlotsChanged" only for chains that differ from it. UI thread.
#include "bus/plugin_slots_changed.h"

namespace tw {

// Two chains are equal when every slot's flags, name, built-in instance ids and parameters and
// every mastering slot agree; parameters compare as numbers, so a NaN never equals anything.
// The target id and the changed slot are not compared.
bool PluginSlotsSnapshotEqual(const PluginSlotsChanged& a, const PluginSlotsChanged& b);

// Stores the event's chain under its target id and returns true when it must be sent (no entry,
// or a different one); false when the page already has it. Under the cache's own mutex.
bool StorePluginSlotsSnapshotIfChanged(const PluginSlotsChanged& event);

// Empties the cache (a full reset of the session refresh), so every chain is sent again.
void ClearPluginSlotSnapshots();

}  // namespace tw
