/*
 * Remembers the last plug-in chain state stored for each target id and tells the caller whether a
 * new event differs from it. Comparing and replacing happen under one hold of the mutex, so two
 * callers can't both see the same change as new. The comparison itself takes no lock and touches
 * no shared state, which is why it can run while the mutex is held.
 */
#include "ui/publish/plugin_slot_snapshots.h"

#include <mutex>
#include <unordered_map>

namespace tw {
namespace {

std::mutex g_mutex;
std::unordered_map<int32_t, PluginSlotsChanged> g_sent;  // guarded by g_mutex

// Compares one slot for one kind of built-in plug-in. N is deduced from the parameter arrays, so
// each kind may have its own parameter count.
template <size_t N>
bool SameKind(const uint64_t (&idsA)[kPluginChainSlots], const double (&paramsA)[kPluginChainSlots][N],
              const uint64_t (&idsB)[kPluginChainSlots], const double (&paramsB)[kPluginChainSlots][N], int slot) {
  if (idsA[slot] != idsB[slot]) {
    return false;
  }
  for (size_t p = 0; p < N; ++p) {
    if (!(paramsA[slot][p] == paramsB[slot][p])) {
      return false;
    }
  }
  return true;
}

bool SameMastering(const MasteringSlotState& a, const MasteringSlotState& b) {
  if (a.slot != b.slot || a.instanceId != b.instanceId || a.sampleRate != b.sampleRate ||
      a.latencySamples != b.latencySamples) {
    return false;
  }
  for (size_t p = 0; p < std::size(a.params); ++p) {
    if (!(a.params[p] == b.params[p])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool PluginSlotsSnapshotEqual(const PluginSlotsChanged& a, const PluginSlotsChanged& b) {
  // Equal sizes keep the index below valid for both lists. Entries are paired by position, so the
  // same mastering slots in another order count as a change.
  if (a.masteringSlots.size() != b.masteringSlots.size()) {
    return false;
  }
  for (size_t i = 0; i < a.masteringSlots.size(); ++i) {
    if (!SameMastering(a.masteringSlots[i], b.masteringSlots[i])) {
      return false;
    }
  }
  for (int s = 0; s < kPluginChainSlots; ++s) {
    if (a.occupied[s] != b.occupied[s] || a.missing[s] != b.missing[s] || a.bypassed[s] != b.bypassed[s] ||
        a.names[s] != b.names[s]) {
      return false;
    }
    if (!SameKind(a.filterInstanceId, a.filterParams, b.filterInstanceId, b.filterParams, s) ||
        !SameKind(a.reverbInstanceId, a.reverbParams, b.reverbInstanceId, b.reverbParams, s) ||
        !SameKind(a.delayInstanceId, a.delayParams, b.delayInstanceId, b.delayParams, s) ||
        !SameKind(a.eqInstanceId, a.eqParams, b.eqInstanceId, b.eqParams, s) ||
        !SameKind(a.phaserInstanceId, a.phaserParams, b.phaserInstanceId, b.phaserParams, s) ||
        !SameKind(a.chorusInstanceId, a.chorusParams, b.chorusInstanceId, b.chorusParams, s) ||
        !SameKind(a.flangerInstanceId, a.flangerParams, b.flangerInstanceId, b.flangerParams, s) ||
        !SameKind(a.gainInstanceId, a.gainParams, b.gainInstanceId, b.gainParams, s) ||
        !SameKind(a.compressorInstanceId, a.compressorParams, b.compressorInstanceId, b.compressorParams, s)) {
      return false;
    }
  }
  return true;
}

bool StorePluginSlotsSnapshotIfChanged(const PluginSlotsChanged& event) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_sent.find(event.trackId);
  // The first event for track 4 returns true, an identical second one false, and a third with one
  // slot newly bypassed true again.
  if (it != g_sent.end() && PluginSlotsSnapshotEqual(it->second, event)) {
    return false;
  }
  g_sent.insert_or_assign(event.trackId, event);
  return true;
}

void ClearPluginSlotSnapshots() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sent.clear();
}

}  // namespace tw
