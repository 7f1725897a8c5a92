#pragma once
// Lets a test stop a SnapshotCell's reader or writer half-way: a reader between its pin and its
// copy, a writer between filling a slot and publishing it.
#include <memory>
#include <utility>

#include "runtime/snapshot_cell.h"

namespace tw {

struct SnapshotCellTestAccess {
  // Pins the slot the cell publishes now, as a reader stopped right after its pin; the slot
  // stays pinned until unpin. Returns the slot.
  template <class T>
  static void* pin(const SnapshotCell<T>& cell) {
    typename SnapshotCell<T>::Slot* slot = cell.current_.load();
    slot->pins.fetch_add(1);
    return slot;
  }
  template <class T>
  static void unpin(const SnapshotCell<T>&, void* slot) {
    SnapshotCell<T>::unpin_(static_cast<typename SnapshotCell<T>::Slot*>(slot));
  }
  // A writer's first half: `value` fills a spare slot, not yet published. Returns the slot.
  template <class T>
  static void* stage(SnapshotCell<T>& cell, std::shared_ptr<const T> value) {
    return cell.stage_(std::move(value));
  }
  // The second half: publishes the staged slot.
  template <class T>
  static void commit(SnapshotCell<T>& cell, void* slot) {
    cell.commit_(static_cast<typename SnapshotCell<T>::Slot*>(slot));
  }
};

}  // namespace tw
