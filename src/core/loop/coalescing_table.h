#pragma once
// The latest-value keys of the run of keyed commands that a batch intake is in, each with the
// batch index of the last command that carried it. The room is made with the table, on the
// thread that builds the loop, so that remembering a key never allocates and ending a run frees
// nothing and touches no slot: a run is forgotten by moving on to the next run's stamp.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw {

class CoalescingTable {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  // Room for `keys` keys in one run (at least 1), made here.
  explicit CoalescingTable(size_t keys);

  // Remembers `index` as the last command of `key` in this run and returns the index the key
  // held before in the run, or kNone when it is new to the run. A key new to a run that already
  // holds full() keys is not remembered (kNone; the caller grows the table or ends the run
  // first). Allocates nothing.
  size_t remember(uint64_t key, size_t index) noexcept;
  // Ends the run: every key is forgotten. Touches no slot.
  void clear() noexcept;
  // Keys remembered in this run.
  size_t size() const noexcept { return size_; }
  // Whether the run holds as many keys as the room was made for.
  bool full() const noexcept { return size_ >= keys_; }
  // Doubles the room, keeping the run's keys. Allocates: only where the thread may (the batch
  // of a stopped engine, which has no length limit).
  void grow();
  // The keys one run may hold without grow().
  size_t room() const noexcept { return keys_; }

 private:
  struct Slot {
    uint64_t key = 0;
    size_t index = 0;
    uint64_t stamp = 0;  // the slot holds a key of this run when it equals stamp_ (which never wraps)
  };

  size_t keys_;
  size_t mask_;  // slots - 1; twice the keys, a power of two, so probes stay short
  std::vector<Slot> slots_;
  uint64_t stamp_ = 1;
  size_t size_ = 0;
};

}  // namespace tw
