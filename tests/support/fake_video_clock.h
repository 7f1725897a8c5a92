#pragma once
// A steady clock that moves only when the video worker sleeps (or a test moves it), with
// actions that run on the sleeping thread once their time has come: a run's whole course
// (engine blocks, stalls, a stop) plays out in a few milliseconds and the same way each time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "video/video_clock.h"

namespace tw::test {

class FakeVideoClock : public VideoClock {
 public:
  static constexpr int64_t kStartNs = 1000LL * 1000000000LL;  // steady time 1000 s

  int64_t steadyNs() const override { return now_.load(std::memory_order_acquire); }
  LocalTimeMs localNow() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
  }
  void sleepMs(int ms) override { advanceNs(static_cast<int64_t>(ms) * 1000000); }

  void setLocal(const LocalTimeMs& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    local_ = t;
  }
  // Moves the clock on and runs every action whose time has come, in time order.
  void advanceNs(int64_t ns) {
    now_.fetch_add(ns, std::memory_order_acq_rel);
    for (;;) {
      std::function<void()> action;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (actions_.empty() || actions_.begin()->first > now_.load()) break;
        action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
      }
      action();
    }
    std::vector<std::function<void(int64_t)>> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listeners = listeners_;
    }
    for (auto& l : listeners) l(now_.load());
  }
  // Runs `action` once the clock has moved `ms` past its time now.
  void afterMs(int64_t ms, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.emplace(now_.load() + ms * 1000000, std::move(action));
  }
  // Called with the time after every move (the fake engine's pace).
  void onAdvance(std::function<void(int64_t)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(std::move(listener));
  }

 private:
  std::atomic<int64_t> now_{kStartNs};
  mutable std::mutex mutex_;
  LocalTimeMs local_{2024, 5, 6, 7, 8, 9, 123};
  std::multimap<int64_t, std::function<void()>> actions_;
  std::vector<std::function<void(int64_t)>> listeners_;
};

}  // namespace tw::test
