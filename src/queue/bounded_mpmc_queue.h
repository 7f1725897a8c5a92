#pragma once
// Fixed-capacity lock-free ring of sequence-numbered cells that any number of threads may push
// to. It never blocks and never allocates after construction; a push onto a full ring fails,
// leaves the caller's value alone and counts a drop. Order is first-claimed, first-out across
// all producers.
//
// Consumers: by default any number of threads may pop at once. A ring declared with
// QueueConsumers::kOne is popped by one thread at a time (the core thread for the command bus,
// the UI thread for the event bus): its pop then claims a cell with a plain store instead of a
// compare-and-swap.
//
// Layout: the enqueue position, the dequeue position and the drop counter each have a cache
// line of their own, so producers, the consumer and the drop count never invalidate each
// other's lines; no cell straddles a line (large cells are padded to whole lines).
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace tw {

enum class QueueConsumers { kMany, kOne };

template <class T, QueueConsumers Consumers = QueueConsumers::kMany>
class BoundedMpmcQueue {
  static_assert(std::is_trivially_copyable_v<T>, "ring cells are copied by value");
  static_assert(std::is_default_constructible_v<T>);

 public:
  static constexpr std::size_t kCacheLine = 64;

  // Creates the ring with the smallest power-of-two capacity (at least 4) that holds `requested`
  // values; every cell starts as a default (zeroed) value. Throws std::bad_alloc when the cell
  // array cannot be allocated. Any thread, before the ring is shared.
  explicit BoundedMpmcQueue(uint64_t requested) : capacity_(RoundUpCapacity(requested)), mask_(capacity_ - 1) {
    cells_ = std::make_unique<Cell[]>(capacity_);
    for (uint64_t i = 0; i < capacity_; ++i) {
      cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
  }

  BoundedMpmcQueue(const BoundedMpmcQueue&) = delete;
  BoundedMpmcQueue& operator=(const BoundedMpmcQueue&) = delete;

  // Copies `value` into the next free cell and resets the caller's value to a default one, so
  // ownership of anything it points to passes to the ring. False when the ring is full: the
  // value is untouched and the drop counter grows by one. Any thread.
  bool tryPush(T& value) noexcept {
    const bool pushed = tryPushWith([&value](T& cell) noexcept { cell = value; });
    if (pushed) {
      value = T{};
    }
    return pushed;
  }

  // Claims the next free cell and lets `fill` (a noexcept callable taking T&) write the value
  // into it before it is published. False when the ring is full: `fill` is not called and a
  // drop is counted. Any thread.
  template <class Fill>
  bool tryPushWith(Fill&& fill) noexcept {
    static_assert(std::is_nothrow_invocable_v<Fill&, T&>, "a claimed cell must always be published");
    uint64_t pos = enqueuePos_.value.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & mask_];
      const uint64_t seq = cell.sequence.load(std::memory_order_acquire);
      const int64_t diff = static_cast<int64_t>(seq - pos);
      if (diff == 0) {
        // The claim orders nothing itself: the cell's sequence (acquire above, release below)
        // hands the value between producer and consumer.
        if (enqueuePos_.value.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed,
                                                    std::memory_order_relaxed)) {
          fill(cell.value);
          cell.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        dropped_.value.fetch_add(1, std::memory_order_relaxed);
        return false;
      } else {
        pos = enqueuePos_.value.load(std::memory_order_relaxed);
      }
    }
  }

  // Copies the oldest value into `out`. False when the ring is empty; `out` is then untouched.
  // Any thread; for a kOne ring, one thread at a time.
  bool tryPop(T& out) noexcept {
    if constexpr (Consumers == QueueConsumers::kOne) {
      const uint64_t pos = dequeuePos_.value.load(std::memory_order_relaxed);
      Cell& cell = cells_[pos & mask_];
      if (cell.sequence.load(std::memory_order_acquire) != pos + 1) {
        return false;
      }
      out = cell.value;
      dequeuePos_.value.store(pos + 1, std::memory_order_relaxed);
      cell.sequence.store(pos + capacity_, std::memory_order_release);
      return true;
    } else {
      uint64_t pos = dequeuePos_.value.load(std::memory_order_relaxed);
      for (;;) {
        Cell& cell = cells_[pos & mask_];
        const uint64_t seq = cell.sequence.load(std::memory_order_acquire);
        const int64_t diff = static_cast<int64_t>(seq - (pos + 1));
        if (diff == 0) {
          if (dequeuePos_.value.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed,
                                                      std::memory_order_relaxed)) {
            out = cell.value;
            cell.sequence.store(pos + capacity_, std::memory_order_release);
            return true;
          }
        } else if (diff < 0) {
          return false;
        } else {
          pos = dequeuePos_.value.load(std::memory_order_relaxed);
        }
      }
    }
  }

  uint64_t capacity() const noexcept { return capacity_; }
  // The cells' storage, one block of cellBytes() bytes, written whole when the ring was made. For
  // the owner's advice to the kernel about its pages (platform/memory_pages.h). Any thread.
  void* cells() const noexcept { return cells_.get(); }
  std::size_t cellBytes() const noexcept { return static_cast<std::size_t>(capacity_) * sizeof(Cell); }
  // Whether records were pushed that are not popped yet (the two positions differ). Any thread;
  // a momentary view.
  bool holdsUndelivered() const noexcept {
    return enqueuePos_.value.load(std::memory_order_acquire) != dequeuePos_.value.load(std::memory_order_acquire);
  }
  // Pushes refused because the ring was full. Any thread.
  uint64_t dropped() const noexcept { return dropped_.value.load(std::memory_order_relaxed); }

  static uint64_t RoundUpCapacity(uint64_t requested) noexcept {
    uint64_t capacity = 4;
    while (capacity < requested && capacity < (uint64_t{1} << 62)) {
      capacity <<= 1;
    }
    return capacity;
  }

 private:
  struct RawCell {
    std::atomic<uint64_t> sequence;
    T value;
  };
  // A cell smaller than a line takes the next power of two, so whole cells tile each line; a
  // larger one takes whole lines.
  static constexpr std::size_t kCellAlign =
      sizeof(RawCell) < kCacheLine ? std::bit_ceil(sizeof(RawCell)) : kCacheLine;

  struct alignas(kCellAlign) Cell {
    std::atomic<uint64_t> sequence{0};
    T value{};
  };
  static_assert(sizeof(Cell) % kCacheLine == 0 || kCacheLine % sizeof(Cell) == 0);

  // A counter alone on its cache line.
  struct alignas(kCacheLine) LineCounter {
    std::atomic<uint64_t> value{0};
  };

  const uint64_t capacity_;
  const uint64_t mask_;
  std::unique_ptr<Cell[]> cells_;
  LineCounter enqueuePos_;  // written and read by producers
  LineCounter dequeuePos_;  // written and read by consumers
  LineCounter dropped_;     // written by producers, read by anyone
};

}  // namespace tw
