#pragma once
// Waits for another thread's work in a test: polls a condition every millisecond.
#include <chrono>
#include <functional>
#include <thread>

namespace tw::test {

// Whether `done` held within `limit` (which only guards against a hang).
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tw::test
