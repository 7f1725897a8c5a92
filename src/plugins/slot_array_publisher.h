#pragma once
// The slot list an insert chain's render reads, published by read-copy-update: a change copies the
// published array into another, changes it and publishes it with one atomic exchange; the array
// it replaced is let go once no render pass can still be reading it (the render counts its
// passes, odd while it reads). The arrays are kept and used again, their plug-in references
// dropped as they are let go: the core thread renders between its commands, so it never publishes
// while a pass reads, finds an array free every time and neither allocates nor frees to publish.
// Another thread that publishes while a pass reads holds its replaced array until that pass is
// over, and makes one more array when none is free.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/pi_mutex.h"

namespace tw {

template <class Array>
class SlotArrayPublisher {
 public:
  // `renderPass`: the render's pass count, moved on (sequentially consistent) as each pass starts
  // and ends. `wait` names the publisher's lock in the core thread's wait record.
  SlotArrayPublisher(const std::atomic<uint64_t>& renderPass, CoreWait wait) : renderPass_(renderPass), mutex_(wait) {
    arrays_.reserve(kMade + 4);
    for (size_t i = 0; i < kMade; ++i) arrays_.push_back(std::make_unique<Kept>());
  }
  SlotArrayPublisher(const SlotArrayPublisher&) = delete;
  SlotArrayPublisher& operator=(const SlotArrayPublisher&) = delete;

  // The published array, null before the first publication. The render, once per pass, between
  // the two moves of its pass count.
  const Array* published() const noexcept { return published_.load(std::memory_order_acquire); }

  // Publishes a copy of the published array (an empty one the first time) that `change` has
  // changed. Any thread that changed a slot; publishers take turns on the lock.
  template <class Change>
  void publish(Change&& change) {
    std::lock_guard lock(mutex_);
    letGoOver_(renderPass_.load());
    Kept* fresh = free_();
    if (const Array* current = published_.load(std::memory_order_relaxed)) fresh->array = *current;
    std::forward<Change>(change)(fresh->array);
    fresh->state = State::kPublished;
    // Sequentially consistent with the render's pass count and its load of the array: a pass
    // count read here as even means no render holds the replaced array, and an odd one means
    // only the render of that pass can.
    const Array* replaced = published_.exchange(&fresh->array);
    const uint64_t pass = renderPass_.load();
    for (const std::unique_ptr<Kept>& kept : arrays_) {
      if (&kept->array != replaced) continue;
      kept->state = State::kRetired;
      kept->retiredPass = pass;
    }
    letGoOver_(pass);
  }

  // Unpublishes and drops every array's references (the owner's destruction: no render runs).
  void clear() {
    std::lock_guard lock(mutex_);
    published_.store(nullptr);
    for (const std::unique_ptr<Kept>& kept : arrays_) {
      kept->array = Array{};
      kept->state = State::kFree;
    }
  }

 private:
  static constexpr size_t kMade = 3;  // the published one, one a pass may read, one to fill

  enum class State : uint8_t { kFree, kPublished, kRetired };
  struct Kept {
    Array array{};
    State state = State::kFree;
    uint64_t retiredPass = 0;
  };

  // Lets go of the retired arrays no render can read any more, seen from pass count `pass`.
  // Under the lock.
  void letGoOver_(uint64_t pass) {
    for (const std::unique_ptr<Kept>& kept : arrays_) {
      if (kept->state != State::kRetired || (kept->retiredPass % 2 != 0 && kept->retiredPass == pass)) continue;
      kept->array = Array{};
      kept->state = State::kFree;
    }
  }

  // A free array, made when none is (only a publisher racing a render pass can find none).
  // Under the lock.
  Kept* free_() {
    for (const std::unique_ptr<Kept>& kept : arrays_) {
      if (kept->state == State::kFree) return kept.get();
    }
    arrays_.push_back(std::make_unique<Kept>());
    return arrays_.back().get();
  }

  const std::atomic<uint64_t>& renderPass_;
  PiMutex mutex_;
  std::vector<std::unique_ptr<Kept>> arrays_;  // under mutex_
  std::atomic<const Array*> published_{nullptr};
};

}  // namespace tw
