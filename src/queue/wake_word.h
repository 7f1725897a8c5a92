#pragma once
// A 32-bit counter that one thread can sleep on until another thread bumps it or an absolute
// steady-clock deadline passes (a Linux futex). Bumping never blocks and enters the kernel only
// while a thread sleeps on the word and no bump has woken it yet, so the audio callback may bump
// it, and a thread that bumps it many times in a row (the core starting many takes in one bar)
// enters the kernel once; under a Hold, once at the hold's end.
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

  // Moves the count on and wakes every sleeper (under a Hold of this word on the calling thread,
  // when the hold ends). Any thread, the audio callback included.
  void bump() noexcept {
    word_.fetch_add(1, std::memory_order_seq_cst);
    if (tHeld_ == this) {
      tHeldBump_ = true;
      return;
    }
    wakeSleepers_();
  }

  // While it lives, the bumps the calling thread makes of `word` move its count on at once (a
  // sleeper about to sleep sees them and does not), and their wake waits for the hold's end,
  // which wakes the sleepers once. For a thread that bumps a word many times in a short stretch
  // (the core ending and starting every take of a bar), whose sleeper would otherwise be woken,
  // go back to sleep and be woken again between its bumps, one system call each. The thread
  // that bumps; holds nest.
  class Hold {
   public:
    explicit Hold(WakeWord& word) noexcept : previous_(tHeld_), previousBump_(tHeldBump_) {
      tHeld_ = &word;
      tHeldBump_ = false;
    }
    ~Hold() {
      WakeWord* held = tHeld_;
      const bool bumped = tHeldBump_;
      tHeld_ = previous_;
      tHeldBump_ = previousBump_;
      if (bumped) held->wakeAfterHold_();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    WakeWord* previous_;
    bool previousBump_;
  };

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

  void wakeSleepers_() noexcept {
    // A wake takes every sleeper off the word: until one of them sleeps again, the ones still
    // counted are already on their way out and need no second wake.
    if (sleepers_.load(std::memory_order_seq_cst) != 0 && unwoken_.exchange(false, std::memory_order_seq_cst)) {
      syscall(SYS_futex, address_(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
  }
  // The wake of the bumps a hold kept back, under the hold the thread had before, if any.
  void wakeAfterHold_() noexcept {
    if (tHeld_ == this) {
      tHeldBump_ = true;
      return;
    }
    wakeSleepers_();
  }

  // The word the calling thread holds the wakes of, and whether it bumped it under the hold.
  static inline thread_local WakeWord* tHeld_ = nullptr;
  static inline thread_local bool tHeldBump_ = false;

  std::atomic<uint32_t> word_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<bool> unwoken_{false};  // a thread began a sleep that no bump has woken since
};

}  // namespace tw
