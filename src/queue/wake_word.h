#pragma once
// A 32-bit counter that one thread can sleep on until another thread bumps it or an absolute
// steady-clock deadline passes (a Linux futex). Bumping never blocks and enters the kernel only
// while a thread sleeps on the word and no bump has woken it yet, so the audio callback may bump
// it, and a thread that bumps it many times in a row (the core starting many takes in one bar)
// enters the kernel once.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace tw {

class WakeWord {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                    std::atomic<uint32_t>::is_always_lock_free,
                "the kernel sleeps on the atomic's own word");

 public:
  WakeWord() noexcept = default;
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  // The current count; read it before testing the condition that a sleep waits for. Any thread.
  uint32_t value() const noexcept { return word_.load(std::memory_order_seq_cst); }

  // Moves the count on and wakes every sleeper. Any thread, the audio callback included.
  void bump() noexcept {
    word_.fetch_add(1, std::memory_order_seq_cst);
    // A wake takes every sleeper off the word: until one of them sleeps again, the ones still
    // counted are already on their way out and need no second wake.
    if (sleepers_.load(std::memory_order_seq_cst) != 0 && unwoken_.exchange(false, std::memory_order_seq_cst)) {
      syscall(SYS_futex, address_(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
  }

  // Sleeps while the count still equals `seen`, at most until `deadlineNs` on the steady
  // (monotonic) clock. Returns at once when the count has already moved on or the deadline has
  // passed; may return early for no reason, so callers test their condition again.
  void sleepUntil(uint32_t seen, int64_t deadlineNs) noexcept {
    if (deadlineNs <= 0) return;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    // Set before the count is read again: a bump either sees it and wakes, or moved the count on
    // before that read, and the sleep does not begin.
    unwoken_.store(true, std::memory_order_seq_cst);
    if (word_.load(std::memory_order_seq_cst) == seen) {
      timespec until{};
      until.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000);
      until.tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000);
      // With the bitset operation the timeout is absolute on the monotonic clock, so a sleep
      // resumed after a signal still ends at the same instant.
      syscall(SYS_futex, address_(), FUTEX_WAIT_BITSET_PRIVATE, seen, &until, nullptr,
              FUTEX_BITSET_MATCH_ANY);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }

 private:
  uint32_t* address_() noexcept { return reinterpret_cast<uint32_t*>(&word_); }

  std::atomic<uint32_t> word_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<bool> unwoken_{false};  // a thread began a sleep that no bump has woken since
};

}  // namespace tw
