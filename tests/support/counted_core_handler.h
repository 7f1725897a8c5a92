#pragma once
// One command kind's handler as the core loop runs it, with the core thread's allocations and
// frees counted while it runs (allocation_count.h), so that what a pass posts or publishes after
// the handler is not part of the count. In place of the real handler while the object lives; one
// at a time.
#include <cstdint>

#include "core/loop/core_dispatch.h"
#include "support/allocation_count.h"

namespace tw::test {

class CountedCoreHandler {
 public:
  explicit CountedCoreHandler(uint16_t alternative) : alternative_(alternative) {
    allocations_ = 0;
    frees_ = 0;
    real_ = SetCoreCommandHandlerForTesting(alternative, &run);
  }
  ~CountedCoreHandler() { SetCoreCommandHandlerForTesting(alternative_, real_); }
  CountedCoreHandler(const CountedCoreHandler&) = delete;
  CountedCoreHandler& operator=(const CountedCoreHandler&) = delete;

  // Counted since the object was made or the counts were last reset.
  int allocations() const { return allocations_; }
  int frees() const { return frees_; }
  void reset() {
    allocations_ = 0;
    frees_ = 0;
  }

 private:
  static CoreDispatchResult run(CoreDispatchContext& ctx, CoreCommand& command) {
    const int a = gCountedAllocations.load();
    const int f = gCountedFrees.load();
    tCountAllocations = true;
    const CoreDispatchResult result = real_(ctx, command);
    tCountAllocations = false;
    allocations_ += gCountedAllocations.load() - a;
    frees_ += gCountedFrees.load() - f;
    return result;
  }

  static inline CoreCommandHandler real_ = nullptr;
  static inline int allocations_ = 0;
  static inline int frees_ = 0;
  uint16_t alternative_;
};

}  // namespace tw::test
