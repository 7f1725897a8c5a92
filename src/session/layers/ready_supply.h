#pragma once
// Records a worker makes ready off the core thread, for a take's start to take without waiting
// or allocating: a lock-free queue of up to N of them. The worker keeps as many ready as it is
// asked for (one for each armed track, and more) and lets the others go; a take that finds none
// ready makes its own where it runs, which is counted and logged: one line for each run of takes
// that found the supply short, until the worker has filled it again.
#include <atomic>
#include <cstdint>

#include "queue/bounded_mpmc_queue.h"
#include "queue/wake_word.h"
#include "runtime/log.h"

namespace tw {

template <class T, int N>
class ReadySupply {
 public:
  ReadySupply() = default;
  // Deletes the ready records. T is complete wherever a supply of it is destroyed.
  ~ReadySupply() {
    static_assert(sizeof(T) > 0, "ReadySupply deletes its records: T must be a complete type here");
    T* record = nullptr;
    while (ready_.tryPop(record)) delete record;
  }
  ReadySupply(const ReadySupply&) = delete;
  ReadySupply& operator=(const ReadySupply&) = delete;

  // A ready record when there is one (neither waits nor allocates), else the one `make` gives on
  // the calling thread (a shortfall, logged with `shortfallLine` unless this run of shortfalls
  // was logged already); `wake` is bumped either way, so that the worker fills the supply again.
  // Null only when `make` gives none. The thread that starts takes.
  template <class Make>
  T* take(WakeWord& wake, const char* shortfallLine, Make&& make) {
    T* record = nullptr;
    if (ready_.tryPop(record)) {
      count_.fetch_sub(1, std::memory_order_relaxed);
      wake.bump();
      return record;
    }
    shortfalls_.fetch_add(1, std::memory_order_relaxed);
    if (!shortLogged_.exchange(true, std::memory_order_relaxed)) TW_LOG(1, 1) << shortfallLine << '\n';
    wake.bump();
    return make();
  }

  // Ready records, and the takes that found none since start. Any thread.
  int ready() const noexcept { return count_.load(std::memory_order_relaxed); }
  uint64_t shortfalls() const noexcept { return shortfalls_.load(std::memory_order_relaxed); }

  // Keeps `wanted` records ready (at most N), made by `make` (stopping at the first null), making
  // no more than `most` in this call, and lets the ones past that go. Returns whether more are
  // wanted (a call with room to make them makes them). The worker.
  template <class Make>
  bool fill(int wanted, Make&& make, int most = N) {
    const int target = wanted < N ? wanted : N;
    for (int made = 0; count_.load(std::memory_order_relaxed) < target; ++made) {
      if (made == most) return true;
      T* record = make();
      if (record == nullptr) return false;
      if (!ready_.tryPush(record)) {
        delete record;
        return false;
      }
      count_.fetch_add(1, std::memory_order_relaxed);
    }
    while (count_.load(std::memory_order_relaxed) > target) {
      T* record = nullptr;
      if (!ready_.tryPop(record)) break;
      count_.fetch_sub(1, std::memory_order_relaxed);
      delete record;
    }
    // Full again: the next shortfall starts a new run, which is logged.
    shortLogged_.store(false, std::memory_order_relaxed);
    return false;
  }

 private:
  BoundedMpmcQueue<T*> ready_{static_cast<uint64_t>(N)};  // the worker pushes, takes pop
  std::atomic<int> count_{0};
  std::atomic<uint64_t> shortfalls_{0};
  std::atomic<bool> shortLogged_{false};
};

}  // namespace tw
