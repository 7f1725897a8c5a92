/*
 * Keeps the records in a ring: `head_` is the slot of the bottom record, and places count up from
 * it, wrapping at `capacity_`. Records that leave are retired before `size_` shrinks, except
 * through takeBack, which hands the record to its caller. The pops and takeBack need a non-empty
 * stack, since they don't check for one.
 */
#include "core/history/session_history_stack.h"

#include <utility>

#include "core/history/history_record_retirement.h"

namespace tw {

SessionHistoryStack::SessionHistoryStack()
    : slots_(std::make_unique<SessionHistoryAction[]>(kSlots)), capacity_(kSlots) {}

SessionHistoryStack::~SessionHistoryStack() { clear(); }

void SessionHistoryStack::grow_() {
  const size_t capacity = capacity_ * 2;
  auto slots = std::make_unique<SessionHistoryAction[]>(capacity);
  // Reading by place unwraps the ring: with `head_` 130 and capacity 136, place 10 moves from slot
  // 4 to slot 10, so `head_` can restart at 0.
  for (size_t i = 0; i < size_; ++i) slots[i] = std::move((*this)[i]);
  slots_ = std::move(slots);
  capacity_ = capacity;
  head_ = 0;
}

void SessionHistoryStack::push_back(SessionHistoryAction&& record) {
  if (size_ == capacity_) grow_();
  (*this)[size_] = std::move(record);
  ++size_;
  ++changes_;
}

SessionHistoryAction& SessionHistoryStack::emplace_back() {
  push_back(SessionHistoryAction{});
  return back();
}

SessionHistoryAction SessionHistoryStack::takeBack() {
  SessionHistoryAction record = std::move(back());
  --size_;
  ++changes_;
  return record;
}

void SessionHistoryStack::pop_back() {
  RetireHistoryRecord(back());
  --size_;
  ++changes_;
}

void SessionHistoryStack::pop_front() {
  RetireHistoryRecord(front());
  head_ = (head_ + 1) % capacity_;
  --size_;
  ++changes_;
}

void SessionHistoryStack::clear() { truncate(0); }

void SessionHistoryStack::truncate(size_t count) {
  for (size_t i = count; i < size_; ++i) RetireHistoryRecord((*this)[i]);
  if (count < size_) {
    size_ = count;
    ++changes_;
  }
  if (size_ == 0) head_ = 0;
}

}  // namespace tw
