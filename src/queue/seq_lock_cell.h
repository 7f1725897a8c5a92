#pragma once
// A value that one thread writes and any thread reads without a lock: a sequence counter, odd
// while a write is in progress, around the value held as atomic words. A reader copies the
// words and keeps the copy only when the counter was even and unchanged around it, so it never
// sees half of one write and half of another, and never waits on the writer.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tw {

struct SeqLockCellTestAccess;

template <typename T>
class SeqLockCell {
  static_assert(std::is_trivially_copyable_v<T>, "a SeqLockCell value is copied word by word");

 public:
  SeqLockCell() noexcept : SeqLockCell(T{}) {}
  explicit SeqLockCell(const T& initial) noexcept { store_words_(initial); }
  SeqLockCell(const SeqLockCell&) = delete;
  SeqLockCell& operator=(const SeqLockCell&) = delete;

  // Publishes `value`. Only the cell's single writer may call it; never blocks.
  void write(const T& value) noexcept {
    const uint64_t seq = sequence_.load(std::memory_order_relaxed);
    sequence_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    store_words_(value);
    sequence_.store(seq + 2, std::memory_order_release);
  }

  // Copies the last complete write (or the initial value) into `out` and returns true; tries
  // again while a write is in progress or lands during the copy, `attempts` times in all, then
  // returns false and leaves `out` alone. `sequence`, when given, receives the (even) counter of
  // the copy. Any thread; never blocks.
  bool read(T& out, int attempts, uint64_t* sequence = nullptr) const noexcept {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      const uint64_t first = sequence_.load(std::memory_order_acquire);
      if (first & 1u) continue;
      std::array<uint64_t, kWords> copy;
      for (size_t i = 0; i < kWords; ++i) copy[i] = words_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) != first) continue;
      std::memcpy(static_cast<void*>(&out), copy.data(), sizeof(T));
      if (sequence) *sequence = first;
      return true;
    }
    return false;
  }

  // The counter: 2 x the number of completed writes, plus 1 while one is in progress. Any thread.
  uint64_t sequence() const noexcept { return sequence_.load(std::memory_order_acquire); }

 private:
  friend struct SeqLockCellTestAccess;
  static constexpr size_t kWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

  void store_words_(const T& value) noexcept {
    std::array<uint64_t, kWords> copy{};
    std::memcpy(copy.data(), &value, sizeof(T));
    for (size_t i = 0; i < kWords; ++i) words_[i].store(copy[i], std::memory_order_relaxed);
  }

  std::atomic<uint64_t> sequence_{0};
  std::array<std::atomic<uint64_t>, kWords> words_;
};

}  // namespace tw
