/*
 * Keeps the keys in arrival order in a ring, while a hash index maps each key to its ring place.
 * push, pop and contains share find_, whose result is either the key's slot or the empty slot
 * ending its probe run. pop also repairs the index, so later probes still reach their keys.
 */
#include "core/loop/dirty_key_queue.h"

#include <algorithm>

#include "core/loop/key_mix.h"

namespace tw {

namespace {

// A power of two lets mask_ replace a modulo, and at least half the slots stay empty, which ends
// every probe. Capacity 5 gives 16.
size_t IndexSlotsFor(size_t capacity) {
  size_t slots = 2;
  while (slots < 2 * capacity) slots *= 2;
  return slots;
}

}  // namespace

DirtyKeyQueue::DirtyKeyQueue(size_t capacity)
    : ring_(std::max<size_t>(capacity, 1)), index_(IndexSlotsFor(ring_.size()), kNoPlace), mask_(index_.size() - 1) {}

size_t DirtyKeyQueue::home_(uint64_t key) const { return static_cast<size_t>(MixKey(key)) & mask_; }

size_t DirtyKeyQueue::find_(uint64_t key) const {
  size_t slot = home_(key);
  while (index_[slot] != kNoPlace && ring_[index_[slot]] != key) slot = (slot + 1) & mask_;
  return slot;
}

bool DirtyKeyQueue::contains(uint64_t key) const { return index_[find_(key)] != kNoPlace; }

DirtyKeyQueue::Push DirtyKeyQueue::push(uint64_t key) {
  const size_t slot = find_(key);
  if (index_[slot] != kNoPlace) return Push::kAlreadyQueued;
  if (size_ == ring_.size()) return Push::kFull;
  // Wraps past the end: with 4 places, head_ 3 and size_ 2, the key goes to place 1.
  const size_t place = (head_ + size_) % ring_.size();
  ring_[place] = key;
  index_[slot] = static_cast<uint32_t>(place);
  ++size_;
  return Push::kQueued;
}

uint64_t DirtyKeyQueue::pop() {
  const uint64_t key = ring_[head_];
  unindex_(find_(key));
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return key;
}

void DirtyKeyQueue::clear() {
  while (size_ != 0) pop();
  head_ = 0;
}

void DirtyKeyQueue::unindex_(size_t slot) {
  // Backward-shift deletion: every later slot of the probe run whose home does not lie in
  // (slot, next] moves into the gap, so a lookup never stops early at a hole.
  size_t next = slot;
  for (;;) {
    next = (next + 1) & mask_;
    if (index_[next] == kNoPlace) break;
    const size_t home = home_(ring_[index_[next]]);
    // The second form covers a run that wraps: with slot 6 and next 1 of 8, home 7 stays but home
    // 5 moves.
    const bool stays = slot <= next ? (slot < home && home <= next) : (slot < home || home <= next);
    if (stays) continue;
    index_[slot] = index_[next];
    slot = next;
  }
  index_[slot] = kNoPlace;
}

}  // namespace tw
