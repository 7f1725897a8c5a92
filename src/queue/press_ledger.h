#pragma once
// What the page's presses of a toggle or a step will leave before the core has applied them.
// The core applies such a press itself (it flips the flag or takes the step from the value it
// holds then), so every press counts in the order the bus carries them; the request answers at
// once, and the ledger gives it the value to report: the one the last press it posted will
// leave while the core has not run that press yet, else the value the core holds.
//
// The commands of the presses carry a stamp (NextPressStamp) and the core notes the stamp of
// every command it has run or dropped (NotePressStampRun), in the bus's order: a ledger whose
// last stamp is at most that one waits for nothing. Only the UI thread stamps commands, so the
// bus holds them in the order of their stamps.
#include <atomic>
#include <cstdint>

namespace tw {

class PressLedger {
 public:
  PressLedger() noexcept = default;
  PressLedger(const PressLedger&) = delete;
  PressLedger& operator=(const PressLedger&) = delete;

  // The value the presses posted so far leave: the last noted one while the core has not run
  // its command, else what `read` returns (the value the core holds: a bool or an int32_t).
  // `read` runs after the check, so it sees at least what the core held when it ran that
  // command. UI thread.
  template <class Read>
  auto base(Read&& read) const {
    using Value = decltype(read());
    const uint64_t stamp = stamp_.load(std::memory_order_relaxed);
    if (stamp != 0 && !PressStampRun(stamp)) return static_cast<Value>(value_.load(std::memory_order_relaxed));
    return read();
  }

  // A command stamped `stamp` was posted and will leave `value`. UI thread, after the post.
  void note(uint64_t stamp, int32_t value) noexcept {
    value_.store(value, std::memory_order_relaxed);
    stamp_.store(stamp, std::memory_order_relaxed);
  }
  void note(uint64_t stamp, bool value) noexcept { note(stamp, static_cast<int32_t>(value ? 1 : 0)); }

  // The stamp of the next press command (1, 2, ...; never 0). UI thread, right before the post.
  static uint64_t NextPressStamp() noexcept;
  // The core has run (or dropped) every stamped command up to `stamp`; 0 changes nothing. The
  // core thread as it runs commands, or the thread that drains the bus while the core is
  // stopped. Never blocks.
  static void NotePressStampRun(uint64_t stamp) noexcept;
  // Whether the command stamped `stamp` has been run or dropped. Any thread.
  static bool PressStampRun(uint64_t stamp) noexcept;

 private:
  std::atomic<uint64_t> stamp_{0};  // the UI thread writes and reads
  std::atomic<int32_t> value_{0};   // the UI thread writes and reads
};

}  // namespace tw
