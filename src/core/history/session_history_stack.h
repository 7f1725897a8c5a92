#pragma once
// One history stack, oldest record first: a ring of record slots made with the stack, so that
// neither a push nor a pop allocates, and a record that leaves the stack (popped, cleared, dropped
// at the cap) goes to the reclaimer with everything it keeps (RetireHistoryRecord) instead of
// being freed where it left. Core thread (the test thread standing in for it).
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/history/session_history_action.h"

namespace tw {

class SessionHistoryStack {
 public:
  // Room for the 128-record cap and the records an undo puts back before it drops one.
  static constexpr size_t kSlots = 136;

  template <class Stack, class Record>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = SessionHistoryAction;
    using difference_type = std::ptrdiff_t;
    using pointer = Record*;
    using reference = Record&;

    Iterator() = default;
    Iterator(Stack* stack, size_t index) : stack_(stack), index_(index) {}
    Record& operator*() const { return (*stack_)[index_]; }
    Record* operator->() const { return &(*stack_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator+(difference_type n) const { return Iterator(stack_, index_ + static_cast<size_t>(n)); }
    difference_type operator-(const Iterator& other) const {
      return static_cast<difference_type>(index_) - static_cast<difference_type>(other.index_);
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    Stack* stack_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = Iterator<SessionHistoryStack, SessionHistoryAction>;
  using const_iterator = Iterator<const SessionHistoryStack, const SessionHistoryAction>;

  SessionHistoryStack();
  // Retires what is left, bottom to top.
  ~SessionHistoryStack();
  SessionHistoryStack(const SessionHistoryStack&) = delete;
  SessionHistoryStack& operator=(const SessionHistoryStack&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The record `i` places above the bottom.
  SessionHistoryAction& operator[](size_t i) { return slots_[(head_ + i) % capacity_]; }
  const SessionHistoryAction& operator[](size_t i) const { return slots_[(head_ + i) % capacity_]; }
  SessionHistoryAction& front() { return (*this)[0]; }
  const SessionHistoryAction& front() const { return (*this)[0]; }
  SessionHistoryAction& back() { return (*this)[size_ - 1]; }
  const SessionHistoryAction& back() const { return (*this)[size_ - 1]; }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  // Moves the record in on top. A stack with every slot taken grows (allocating), which the
  // history's cap never lets happen.
  void push_back(SessionHistoryAction&& record);
  // A default record on top.
  SessionHistoryAction& emplace_back();
  // The top record moved out and its place given up; nothing is retired.
  SessionHistoryAction takeBack();
  // The top or the bottom record leaves and is retired.
  void pop_back();
  void pop_front();
  // Every record leaves, bottom to top, and is retired.
  void clear();
  // The records from place `count` up leave, bottom to top, and are retired.
  void truncate(size_t count);
  // Counts the calls above that added or took away records: a reader that saw a count again
  // knows no record came or went since.
  uint64_t changes() const { return changes_; }

 private:
  void grow_();

  std::unique_ptr<SessionHistoryAction[]> slots_;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t changes_ = 0;
};

// "Nothing to undo" / "Nothing to redo" for an empty stack, else the prefix, a space when the
// prefix is non-empty, and the top record's name for that stack.
std::string undoRedoLabel(const std::string& prefix, const SessionHistoryStack& stack, bool isUndo);
// The same, written into `out`: without allocating when `out` has the room.
void fillUndoRedoLabel(std::string& out, std::string_view prefix, const SessionHistoryStack& stack, bool isUndo);

// One entry per undo step from the top of the stack down: a record without a gesture, or a
// run of adjacent records of one gesture, labelled by the run's top record.
std::vector<SessionHistoryEntry> historyEntryNames(const SessionHistoryStack& stack, bool isUndo);
// The same, written into `out`: without allocating when `out` has the room.
void fillHistoryEntryNames(std::vector<SessionHistoryEntry>& out, const SessionHistoryStack& stack, bool isUndo);

}  // namespace tw
