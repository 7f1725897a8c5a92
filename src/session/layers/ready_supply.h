#pragma once
// Records a worker makes ready off the core thread, for a take's start to take without waiting
// or allocating: N places, each empty or holding one record. The worker keeps the first places
// it is asked to filled and empties the others; a take that finds no record ready makes its own
// where it runs, which is counted, and logged the first time.
#include <array>
#include <atomic>
#include <cstdint>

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
    for (std::atomic<T*>& place : places_) delete place.exchange(nullptr);
  }
  ReadySupply(const ReadySupply&) = delete;
  ReadySupply& operator=(const ReadySupply&) = delete;

  // A ready record when there is one (neither waits nor allocates), else the one `make` gives on
  // the calling thread (a shortfall, logged once with `shortfallLine`); `wake` is bumped either
  // way, so that the worker fills the place again. Null only when `make` gives none. The thread
  // that starts takes.
  template <class Make>
  T* take(WakeWord& wake, const char* shortfallLine, Make&& make) {
    for (std::atomic<T*>& place : places_) {
      if (T* record = place.exchange(nullptr, std::memory_order_acq_rel)) {
        wake.bump();
        return record;
      }
    }
    if (shortfalls_.fetch_add(1, std::memory_order_relaxed) == 0) TW_LOG(1, 1) << shortfallLine << '\n';
    wake.bump();
    return make();
  }

  // Ready records, and the takes that found none since start. Any thread.
  int ready() const noexcept {
    int count = 0;
    for (const std::atomic<T*>& place : places_) {
      if (place.load(std::memory_order_acquire) != nullptr) ++count;
    }
    return count;
  }
  uint64_t shortfalls() const noexcept { return shortfalls_.load(std::memory_order_relaxed); }

  // Keeps the first `wanted` places filled with what `make` gives (stopping at the first null)
  // and empties the others. The worker.
  template <class Make>
  void fill(int wanted, Make&& make) {
    for (int i = 0; i < N; ++i) {
      std::atomic<T*>& place = places_[static_cast<size_t>(i)];
      if (i >= wanted) {
        delete place.exchange(nullptr, std::memory_order_acq_rel);
        continue;
      }
      if (place.load(std::memory_order_acquire) != nullptr) continue;
      T* record = make();
      if (record == nullptr) return;
      place.store(record, std::memory_order_release);
    }
  }

 private:
  std::array<std::atomic<T*>, N> places_{};  // the worker fills, take() empties
  std::atomic<uint64_t> shortfalls_{0};
};

}  // namespace tw
