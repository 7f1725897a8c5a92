#include "core/history/history_record_retirement.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "queue/bounded_mpmc_queue.h"
#include "queue/off_core_reclaimer.h"
#include "runtime/log.h"

namespace tw {
namespace {

// Both stacks full, and as many again on their way through the reclaimer.
constexpr uint64_t kSpareRecords = 512;

using SpareRing = BoundedMpmcQueue<SessionHistoryAction*>;

std::atomic<SpareRing*> g_spares{nullptr};
std::atomic<uint64_t> g_overflows{0};

bool Holds(const std::string& s) { return s.capacity() > std::string().capacity(); }

template <class V>
bool Holds(const std::vector<V>& v) {
  return v.capacity() > 0;
}

bool HoldsRef(const std::weak_ptr<IPlugin>& ref) {
  const std::weak_ptr<IPlugin> empty;
  return ref.owner_before(empty) || empty.owner_before(ref);
}

// Runs on the reclaimer: frees what the spare holds and puts it back in the pool.
void CleanSpare(void* object) noexcept {
  auto* spare = static_cast<SessionHistoryAction*>(object);
  ReleaseHistoryActionResources(*spare);
  *spare = SessionHistoryAction{};
  if (SpareRing* spares = g_spares.load(std::memory_order_acquire)) spares->tryPush(spare);
}

void NoteOverflow() {
  if (g_overflows.fetch_add(1, std::memory_order_relaxed) == 0) {
    TW_LOG(1, 1) << "[DIAG] HistoryRecordRetireOverflow: a record is freed on the core thread\n";
  }
}

}  // namespace

void PrepareHistoryRecordRetirement() {
  PrepareOffCoreReclaimer();
  static std::once_flag once;
  std::call_once(once, [] {
    // The pool lives as long as the process (never destroyed, so that its records stay reachable
    // to the end): the reclaimer may still give a spare back as the process ends.
    auto* spares = new SpareRing(kSpareRecords);
    for (uint64_t i = 0; i < kSpareRecords; ++i) {
      SessionHistoryAction* spare = new SessionHistoryAction();
      spares->tryPush(spare);
    }
    g_spares.store(spares, std::memory_order_release);
  });
}

bool HistoryRecordHoldsMemory(const SessionHistoryAction& r) noexcept {
  const SceneRemovalRecord& removal = r.sceneRemoval;
  return r.retainedTrack || r.retainedCell || r.retainedOtherCell || r.mappingKit ||
         (r.kind == SessionHistoryKind::ClipRestore && r.clip) || r.plugin ||
         HoldsRef(r.pluginRef) || Holds(r.newText) || Holds(r.oldText) || Holds(r.newOutputTarget) ||
         Holds(r.oldOutputTarget) || Holds(r.newInputChannels) || Holds(r.oldInputChannels) ||
         Holds(r.newOutputChannels) || Holds(r.oldOutputChannels) || Holds(r.newChainIds) ||
         Holds(r.oldChainIds) || Holds(r.newLayerMuteSolo) || Holds(r.oldLayerMuteSolo) ||
         Holds(r.newLayerReverse) || Holds(r.oldLayerReverse) || Holds(r.spreadLayers) || Holds(r.newMidiEvents) ||
         Holds(r.oldMidiEvents) || Holds(r.newWarpMarkers) || Holds(r.oldWarpMarkers) ||
         Holds(r.internalInputDependents) || Holds(r.trackNames) || Holds(r.trackNamesRoom) || Holds(r.retainedMidiMappings) ||
         Holds(r.retainedPluginLoads) || Holds(r.retainedMappingPositions) || Holds(r.restoreMappings) ||
         Holds(r.expectedMappings) || Holds(r.retainedCells) || Holds(removal.removedScenes) ||
         Holds(removal.sceneNames) || Holds(removal.sceneChainIds) || Holds(removal.trackCurrentScenes);
}

void RetireHistoryRecord(SessionHistoryAction& record) noexcept {
  // A kept layer slot still stands in its cell: only this thread may touch it.
  ReleaseSessionHeldHistoryResources(record);
  if (!HistoryRecordHoldsMemory(record)) {
    static_cast<SessionHistoryActionFields&>(record) = SessionHistoryActionFields{};
    return;
  }
  SpareRing* spares = g_spares.load(std::memory_order_acquire);
  SessionHistoryAction* spare = nullptr;
  if (spares == nullptr || !spares->tryPop(spare)) {
    NoteOverflow();
    SessionHistoryAction dropped = std::move(record);
    return;
  }
  *spare = std::move(record);
  if (!RetireOffCore(spare, &CleanSpare)) {
    NoteOverflow();
    CleanSpare(spare);
  }
}

uint64_t HistoryRecordRetirementOverflows() noexcept { return g_overflows.load(std::memory_order_relaxed); }

}  // namespace tw
