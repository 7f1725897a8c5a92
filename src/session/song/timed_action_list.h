#pragma once
// A list of timed-action records whose room is made with it: room for every record of the store
// (TimedAction::kPoolSlots). A record sits in one list at a time, so no list ever needs more and
// adding an entry never allocates; lists hand entries over by copying pointers and keep their
// room for their owner's life (a swap exchanges rooms, never frees one). The list owns nothing:
// whoever takes an entry out deletes the record (giving it back to the store) or puts it into
// another list. Not locked; its owner guards it.
#include <cstddef>
#include <memory>

#include "session/song/timed_action.h"

namespace tw {

class TimedActionList {
 public:
  using iterator = TimedAction**;
  using const_iterator = TimedAction* const*;

  // Makes the room. Any thread but the core thread while audio plays.
  TimedActionList();
  ~TimedActionList();
  TimedActionList(const TimedActionList&) = delete;
  TimedActionList& operator=(const TimedActionList&) = delete;

  iterator begin() { return items_.get(); }
  iterator end() { return items_.get() + size_; }
  const_iterator begin() const { return items_.get(); }
  const_iterator end() const { return items_.get() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  static constexpr size_t capacity() { return TimedAction::kPoolSlots; }
  TimedAction*& operator[](size_t i) { return items_[i]; }
  TimedAction* operator[](size_t i) const { return items_[i]; }
  TimedAction* back() const { return items_[size_ - 1]; }

  // Appends `a`; false when the list is full (then nothing changes).
  bool push_back(TimedAction* a);
  // Puts `a` first, the others after it in their order; false when the list is full.
  bool push_front(TimedAction* a);
  // Moves every entry of `from` to the end of this list in order and empties `from`; false (and
  // both unchanged) when they do not all fit.
  bool append_all(TimedActionList& from);
  // Forgets the entries from `first` to the end (deletes none).
  void truncate(iterator first) { size_ = static_cast<size_t>(first - items_.get()); }
  // Removes the entry at `it`, keeping the order; the iterator of the entry that followed it.
  iterator erase(iterator it);
  void pop_back() { --size_; }
  // Forgets every entry (deletes none).
  void clear() { size_ = 0; }
  // Exchanges the two lists' entries and rooms. Never allocates or frees.
  void swap(TimedActionList& other) noexcept;

 private:
  std::unique_ptr<TimedAction*[]> items_;
  size_t size_ = 0;
};

}  // namespace tw
