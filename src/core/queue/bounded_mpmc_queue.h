#pragma once
// Fixed-capacity lock-free ring of sequence-numbered cells that any number of threads may push
// to and pop from. It never blocks and never allocates after construction; a push onto a full
// ring fails, leaves the caller's value alone and counts a drop. Order is first-claimed,
// first-out across all producers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace tw {

template <class T>
class BoundedMpmcQueue {
  static_assert(std::is_trivially_copyable_v<T>, "ring cells are copied by value");
  static_assert(std::is_default_constructible_v<T>);

 public:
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
    uint64_t pos = enqueuePos_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & mask_];
      const uint64_t seq = cell.sequence.load(std::memory_order_acquire);
      const int64_t diff = static_cast<int64_t>(seq - pos);
      if (diff == 0) {
        if (enqueuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst,
                                              std::memory_order_relaxed)) {
          fill(cell.value);
          cell.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        dropped_.fetch_add(1, std::memory_order_seq_cst);
        return false;
      } else {
        pos = enqueuePos_.load(std::memory_order_relaxed);
      }
    }
  }

  // Copies the oldest value into `out`. False when the ring is empty; `out` is then untouched.
  // Any thread.
  bool tryPop(T& out) noexcept {
    uint64_t pos = dequeuePos_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & mask_];
      const uint64_t seq = cell.sequence.load(std::memory_order_acquire);
      const int64_t diff = static_cast<int64_t>(seq - (pos + 1));
      if (diff == 0) {
        if (dequeuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst,
                                              std::memory_order_relaxed)) {
          out = cell.value;
          cell.sequence.store(pos + capacity_, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = dequeuePos_.load(std::memory_order_relaxed);
      }
    }
  }

  uint64_t capacity() const noexcept { return capacity_; }
  // Pushes refused because the ring was full. Any thread.
  uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_seq_cst); }

  static uint64_t RoundUpCapacity(uint64_t requested) noexcept {
    uint64_t capacity = 4;
    while (capacity < requested && capacity < (uint64_t{1} << 62)) {
      capacity <<= 1;
    }
    return capacity;
  }

 private:
  struct Cell {
    std::atomic<uint64_t> sequence{0};
    T value{};
  };

  const uint64_t capacity_;
  const uint64_t mask_;
  std::unique_ptr<Cell[]> cells_;
  std::atomic<uint64_t> enqueuePos_{0};  // written and read by producers
  std::atomic<uint64_t> dequeuePos_{0};  // written and read by consumers
  std::atomic<uint64_t> dropped_{0};     // written by producers, read by anyone
};

}  // namespace tw
