/*
 * Hands out and takes back action records from a fixed array, where each slot pairs raw storage
 * with an atomic free flag. Creating a record claims the first free slot; deleting it maps the
 * address back to the slot and raises the flag again. The flags alone settle which thread gets a
 * slot, so no lock is taken.
 */
#include "session/song/timed_action.h"

#include <atomic>

#include "runtime/log.h"

namespace tw {

namespace {

// Constant-initialised, so every record is free before any code can create one.
struct PoolSlot {
  // Has to stay the first member: PoolIndexOf accepts only addresses at the very start of a slot.
  alignas(TimedAction) unsigned char storage[sizeof(TimedAction)];
  std::atomic<bool> free{true};
};

PoolSlot gPool[TimedAction::kPoolSlots];
std::atomic<uint64_t> gRefused{0};

int PoolIndexOf(const void* p) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(p);
  const auto* first = reinterpret_cast<const unsigned char*>(&gPool[0]);
  const auto* past = reinterpret_cast<const unsigned char*>(&gPool[TimedAction::kPoolSlots]);
  if (bytes < first || bytes >= past) return -1;
  const auto offset = static_cast<size_t>(bytes - first);
  if (offset % sizeof(PoolSlot) != 0) return -1;
  return static_cast<int>(offset / sizeof(PoolSlot));
}

}  // namespace

TimedAction::TimedAction(int32_t typeIn, int32_t trackIdIn, int32_t sceneIn, bool stopAny)
    : type(typeIn), trackId(trackIdIn), scene(sceneIn), stopAnyScene(stopAny) {}

TimedAction::TimedAction(int32_t typeIn, int32_t trackIdIn, int32_t sceneIn)
    : TimedAction(typeIn, trackIdIn, sceneIn, true) {}

TimedAction::TimedAction(int32_t typeIn, int32_t sceneIn) : TimedAction(typeIn, 0, sceneIn, true) {}

void* TimedAction::operator new(std::size_t size) noexcept {
  if (size <= sizeof(TimedAction)) {
    for (PoolSlot& slot : gPool) {
      bool expected = true;
      // The plain load skips taken slots without writing to them. Acquire pairs with the release
      // in operator delete, so the former owner's writes are done before the slot is reused.
      if (slot.free.load(std::memory_order_relaxed) &&
          slot.free.compare_exchange_strong(expected, false, std::memory_order_acquire)) {
        return slot.storage;
      }
    }
  }
  // The launch that asked for it does not happen: better than a heap allocation on the core.
  const uint64_t refused = gRefused.fetch_add(1, std::memory_order_relaxed) + 1;
  TW_LOG(1, 1) << "[TIMED] every one of the " << kPoolSlots << " timed-action records is queued; action refused ("
               << refused << " refused so far)\n";
  // As this operator is noexcept, a null return makes the new expression skip the constructor.
  return nullptr;
}

void TimedAction::operator delete(void* p) noexcept {
  const int index = PoolIndexOf(p);
  if (index >= 0) gPool[index].free.store(true, std::memory_order_release);
}

bool TimedAction::is_pool_address(const void* p) noexcept { return p != nullptr && PoolIndexOf(p) >= 0; }

int TimedAction::pool_slots_in_use() noexcept {
  int n = 0;
  for (const PoolSlot& slot : gPool) {
    if (!slot.free.load(std::memory_order_acquire)) ++n;
  }
  return n;
}

uint64_t TimedAction::refused_count() noexcept { return gRefused.load(std::memory_order_relaxed); }

}  // namespace tw
