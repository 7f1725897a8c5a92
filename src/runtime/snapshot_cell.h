#pragma once
// An immutable value that one writer at a time replaces and any thread reads without a lock: a
// reader takes a shared handle of the current value, never waits for another thread, never
// allocates and never frees. What readers let go is freed by the writer: a value leaves the cell
// only into the writer's retired list, and the writer drops it from there once nobody else holds
// it (or at once, when nobody else holds it as it leaves), so a reader's release is never the
// last one.
//
// A reader copies the handle out of one of the cell's slots: it pins the slot the cell points to
// (a count), checks that the cell still points to it, copies the handle and unpins. The writer
// fills only a slot that is neither published nor pinned, and adds a slot when each spare one is
// pinned (a reader stopped in the middle), so it never waits for a reader either. Slots live as
// long as the cell: a reader that pins a slot just as it is replaced touches valid memory, sees
// that the cell moved on and tries again.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tw {

struct SnapshotCellTestAccess;

template <class T>
class SnapshotCell {
 public:
  // Publishes `initial` (may be null). Throws std::bad_alloc like new. Any thread, before the
  // cell is shared.
  explicit SnapshotCell(std::shared_ptr<const T> initial) {
    retired_.reserve(kRetiredRoom);
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->value = std::move(initial);
    current_.store(slots_.back().get(), std::memory_order_seq_cst);
  }
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;

  // The current value. Any thread, the audio and core threads included: never blocks, never
  // allocates, and the handle's release never frees the value.
  std::shared_ptr<const T> load() const noexcept {
    for (;;) {
      Slot* slot = pin_();
      if (slot != nullptr) {
        std::shared_ptr<const T> copy = slot->value;
        unpin_(slot);
        return copy;
      }
    }
  }

  // Makes `value` the current value and frees the retired values nobody holds any more. One
  // writer at a time (the caller serialises writers); never waits for a reader. Allocates; throws
  // std::bad_alloc with the cell unchanged.
  void publish(std::shared_ptr<const T> value) {
    commit_(stage_(std::move(value)));
    reclaim();
  }

  // Frees the retired values that no reader holds any more; returns how many are still held.
  // Writer only.
  size_t reclaim() noexcept {
    // A retired value is in no published slot, so nobody can take a new handle of it: held by
    // the list alone, it stays that way.
    std::erase_if(retired_, [](const std::shared_ptr<const T>& v) { return v.use_count() == 1; });
    return retired_.size();
  }

  // Lets go of the values that the cell keeps only in slots it no longer publishes (a value
  // published over stays in its slot until a later publication reuses the slot): one that nobody
  // else holds is freed now, on the writer's thread; one a reader still holds is retired as publish
  // retires it (or, when the retired list has no room left, stays for a later publication). For
  // values whose end matters (they own other things), right after publish. Returns how many
  // retired values are still held. Writer only; never waits for a reader.
  size_t releaseSpares() noexcept {
    const Slot* published = current_.load(std::memory_order_relaxed);
    for (const std::unique_ptr<Slot>& s : slots_) {
      // An unpublished slot seen unpinned is as free as the one stage_ fills: a reader that pins
      // it from now on finds the cell moved on and never copies its value, so a count of one is
      // the slot's own.
      if (s.get() == published || !s->value || s->pins.load(std::memory_order_seq_cst) != 0) continue;
      if (s->value.use_count() == 1) {
        s->value.reset();
      } else if (retired_.size() < retired_.capacity()) {
        retire_(std::move(s->value));
      }
    }
    return reclaim();
  }

  // The slots made so far: at most 2 plus the most readers ever stopped in the middle of a load
  // at one time. Writer only.
  size_t slotCount() const noexcept { return slots_.size(); }

 private:
  friend struct SnapshotCellTestAccess;

  struct alignas(64) Slot {
    std::atomic<uint32_t> pins{0};
    std::shared_ptr<const T> value;  // written by the writer while unpublished and unpinned
  };

  // The published slot, pinned; null when the cell moved on meanwhile (nothing left pinned).
  // The pin and the second look are sequentially consistent with the writer's publication and its
  // look at the pins: either the writer sees this pin, or this reader sees the new slot.
  Slot* pin_() const noexcept {
    Slot* slot = current_.load(std::memory_order_seq_cst);
    slot->pins.fetch_add(1, std::memory_order_seq_cst);
    if (current_.load(std::memory_order_seq_cst) == slot) return slot;
    unpin_(slot);
    return nullptr;
  }
  static void unpin_(Slot* slot) noexcept { slot->pins.fetch_sub(1, std::memory_order_release); }

  // Fills a spare slot with `value` without publishing it; its previous value is retired.
  Slot* stage_(std::shared_ptr<const T> value) {
    // Room for one more retired value, made before anything changes; doubled when full, so that a
    // writer whose values others keep for long (a plug-in's holder keeps its link) seldom grows it.
    if (retired_.size() == retired_.capacity()) retired_.reserve(std::max(kRetiredRoom, retired_.capacity() * 2));
    Slot* spare = nullptr;
    const Slot* published = current_.load(std::memory_order_relaxed);
    for (const std::unique_ptr<Slot>& s : slots_) {
      if (s.get() != published && s->pins.load(std::memory_order_seq_cst) == 0) {
        spare = s.get();
        break;
      }
    }
    if (spare == nullptr) {
      slots_.reserve(slots_.size() + 1);
      slots_.push_back(std::make_unique<Slot>());
      spare = slots_.back().get();
    }
    if (spare->value) retire_(std::move(spare->value));
    spare->value = std::move(value);
    return spare;
  }
  // Keeps `value` until nobody else holds it. A value the list keeps already needs no second
  // handle: dropping this one is never the last release.
  void retire_(std::shared_ptr<const T>&& value) noexcept {
    for (const std::shared_ptr<const T>& kept : retired_) {
      if (kept == value) {
        value.reset();
        return;
      }
    }
    retired_.push_back(std::move(value));
  }
  void commit_(Slot* slot) noexcept { current_.store(slot, std::memory_order_seq_cst); }

  static constexpr size_t kRetiredRoom = 4;  // the retired list's room, made with the cell

  std::atomic<Slot*> current_{nullptr};                // writer stores; readers load
  std::vector<std::unique_ptr<Slot>> slots_;          // writer only
  std::vector<std::shared_ptr<const T>> retired_;     // writer only
};

}  // namespace tw
