#include "session/song/timed_action.h"

#include <atomic>
#include <new>

namespace tw {

namespace {

// Constant-initialised, so every slot is free before any code can allocate a record.
struct PoolSlot {
  alignas(TimedAction) unsigned char storage[sizeof(TimedAction)];
  std::atomic<bool> free{true};
};

PoolSlot gPool[TimedAction::kPoolSlots];

int PoolIndexOf(const void* p) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (int i = 0; i < TimedAction::kPoolSlots; ++i) {
    if (bytes == gPool[i].storage) return i;
  }
  return -1;
}

}  // namespace

TimedAction::TimedAction(int32_t typeIn, int32_t trackIdIn, int32_t sceneIn, bool stopAny)
    : type(typeIn), trackId(trackIdIn), scene(sceneIn), stopAnyScene(stopAny) {}

TimedAction::TimedAction(int32_t typeIn, int32_t trackIdIn, int32_t sceneIn)
    : TimedAction(typeIn, trackIdIn, sceneIn, true) {}

TimedAction::TimedAction(int32_t typeIn, int32_t sceneIn) : TimedAction(typeIn, 0, sceneIn, true) {}

void* TimedAction::operator new(std::size_t size) {
  if (size <= sizeof(TimedAction)) {
    for (PoolSlot& slot : gPool) {
      bool expected = true;
      if (slot.free.load(std::memory_order_relaxed) &&
          slot.free.compare_exchange_strong(expected, false, std::memory_order_acquire)) {
        return slot.storage;
      }
    }
  }
  return ::operator new(size);
}

void TimedAction::operator delete(void* p) noexcept {
  if (p == nullptr) return;
  const int index = PoolIndexOf(p);
  if (index >= 0) {
    gPool[index].free.store(true, std::memory_order_release);
    return;
  }
  ::operator delete(p);
}

bool TimedAction::is_pool_address(const void* p) noexcept { return p != nullptr && PoolIndexOf(p) >= 0; }

int TimedAction::pool_slots_in_use() noexcept {
  int n = 0;
  for (const PoolSlot& slot : gPool) {
    if (!slot.free.load(std::memory_order_acquire)) ++n;
  }
  return n;
}

}  // namespace tw
