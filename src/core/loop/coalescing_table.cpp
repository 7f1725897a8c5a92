/*
 * Linear probing over a power-of-two table, where a slot counts as free once its stamp differs
 * from the current run's. Single keys are never removed, so a probe may stop at the first free
 * slot and conclude that the key is new.
 */
#include "core/loop/coalescing_table.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "core/loop/key_mix.h"

namespace tw {
namespace {

// At least twice the keys, so a probe always meets a free slot: 5 keys give bit_ceil(10) = 16
// slots and mask 15.
size_t SlotsFor(size_t keys) { return std::bit_ceil(std::max<size_t>(keys, 1) * 2); }

}  // namespace

CoalescingTable::CoalescingTable(size_t keys)
    : keys_(std::max<size_t>(keys, 1)), mask_(SlotsFor(keys) - 1), slots_(SlotsFor(keys)) {}

size_t CoalescingTable::remember(uint64_t key, size_t index) noexcept {
  for (size_t i = MixKey(key) & mask_;; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.stamp != stamp_) {
      if (full()) return kNone;
      slot = Slot{key, index, stamp_};
      ++size_;
      return kNone;
    }
    if (slot.key == key) return std::exchange(slot.index, index);
  }
}

void CoalescingTable::clear() noexcept {
  size_ = 0;
  ++stamp_;
}

void CoalescingTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  const uint64_t stamp = stamp_;
  keys_ *= 2;
  mask_ = SlotsFor(keys_) - 1;
  slots_.assign(mask_ + 1, Slot{});
  stamp_ = 1;
  size_ = 0;
  for (const Slot& slot : old) {
    if (slot.stamp == stamp) remember(slot.key, slot.index);
  }
}

}  // namespace tw
