#pragma once
// The UI thread in one test: publishes the runtime (context and hooks) so that PostToUi runs
// inline and ScheduleUiCall queues on a manual clock, which is also the UI host's clock. Time
// moves only through AdvanceMs/RunDue; quits and emergency stops are counted. While the test
// runs the core's turn (onUiThread false), what PostToUi is given there waits in the queue, due
// at once, as work the core thread posts waits for the program's UI loop (RunPosted runs it).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "ui/host/ui_clock.h"

namespace tw::test {

class FakeUiScheduler {
 public:
  explicit FakeUiScheduler(Song* song = nullptr) {
    Current() = this;
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return Current()->onUiThread; };
    hooks.dispatcherPost = [](std::function<void()> fn) { Current()->Add(0, std::move(fn), true); };
    hooks.schedulerSchedule = [](int delayMs, std::function<void()> fn) { Current()->Add(delayMs, std::move(fn)); };
    hooks.requestQuit = [] { ++Current()->quitRequests; };
    hooks.emergencyStop = [] { ++Current()->emergencyStops; };
    PublishRuntimeUiHooks(hooks);
    PublishRuntimeContext({song, nullptr, nullptr, true, false});
    SetUiClockForTesting([] { return Current()->nowMs; });
  }
  ~FakeUiScheduler() {
    SetUiClockForTesting({});
    ClearRuntimeContext();
    ClearRuntimeUiHooks();
    Current() = nullptr;
  }
  FakeUiScheduler(const FakeUiScheduler&) = delete;
  FakeUiScheduler& operator=(const FakeUiScheduler&) = delete;

  // Runs every call due by now + ms, in due order (ties in queueing order), moving the clock
  // to each call's time; calls queued meanwhile run too when due.
  void AdvanceMs(int64_t ms) {
    const int64_t end = nowMs + ms;
    for (;;) {
      auto due = std::min_element(calls_.begin(), calls_.end(), [](const Call& a, const Call& b) {
        return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.serial < b.serial;
      });
      if (due == calls_.end() || due->dueMs > end) break;
      nowMs = std::max(nowMs, due->dueMs);
      auto fn = std::move(due->fn);
      calls_.erase(due);
      fn();
    }
    nowMs = end;
  }
  // Runs what is due now (0 ms calls included).
  void RunDue() { AdvanceMs(0); }
  // Runs what was posted to the UI thread (and what that posts in turn), in posting order, and
  // nothing scheduled; the clock stays.
  void RunPosted() {
    for (;;) {
      auto posted = std::find_if(calls_.begin(), calls_.end(), [](const Call& c) { return c.posted; });
      if (posted == calls_.end()) return;
      auto fn = std::move(posted->fn);
      calls_.erase(posted);
      fn();
    }
  }
  size_t PendingCalls() const { return calls_.size(); }

  int64_t nowMs = 1000;
  bool onUiThread = true;
  int quitRequests = 0;
  int emergencyStops = 0;

 private:
  struct Call {
    int64_t dueMs;
    uint64_t serial;
    std::function<void()> fn;
    bool posted;  // by PostToUi, not scheduled
  };
  void Add(int delayMs, std::function<void()> fn, bool posted = false) {
    calls_.push_back({nowMs + std::max(delayMs, 0), nextSerial_++, std::move(fn), posted});
  }
  static FakeUiScheduler*& Current() {
    static FakeUiScheduler* current = nullptr;
    return current;
  }

  std::vector<Call> calls_;
  uint64_t nextSerial_ = 0;
};

}  // namespace tw::test
