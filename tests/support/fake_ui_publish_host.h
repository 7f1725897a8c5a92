#pragma once
// An injected monotonic clock and delayed-call scheduler for the UI state publishing: the test
// sets the time and runs the scheduled calls one at a time, in the order they were scheduled.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "ui/publish/ui_publish_clock.h"

namespace tw::test {

class FakeUiPublishHost : public UiPublishHost {
 public:
  struct Call {
    int delayMs = 0;
    std::function<void()> fn;
  };

  FakeUiPublishHost() { SetUiPublishHostForTesting(this); }
  ~FakeUiPublishHost() override { SetUiPublishHostForTesting(nullptr); }
  FakeUiPublishHost(const FakeUiPublishHost&) = delete;
  FakeUiPublishHost& operator=(const FakeUiPublishHost&) = delete;

  int64_t nowMs() override { return now; }
  void schedule(int delayMs, std::function<void()> fn) override { pending.push_back({delayMs, std::move(fn)}); }

  // Advances the clock by the oldest call's delay and runs it; false when none is pending.
  bool runNext() {
    if (pending.empty()) {
      return false;
    }
    Call call = std::move(pending.front());
    pending.pop_front();
    now += call.delayMs;
    call.fn();
    return true;
  }

  // Runs the calls scheduled before this one, in order, as one turn of the UI loop would; what
  // they schedule waits for the next turn. The clock stays.
  void runScheduled() {
    for (size_t due = pending.size(); due > 0 && !pending.empty(); --due) {
      Call call = std::move(pending.front());
      pending.pop_front();
      call.fn();
    }
  }

  int64_t now = 1000;
  std::deque<Call> pending;
};

}  // namespace tw::test
