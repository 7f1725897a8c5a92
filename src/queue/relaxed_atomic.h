#pragma once
// A flag or counter that one thread writes and other threads only read for its value (to show
// it, count it or decide something that never depends on other memory written with it). Every
// access is a relaxed atomic load or store, so such a field reads like a plain one at its many
// users and yet is never a data race. A value that publishes other data needs release and
// acquire instead: use std::atomic there.
#include <atomic>
#include <type_traits>

namespace tw {

template <class T>
class RelaxedAtomic {
  static_assert(std::is_trivially_copyable_v<T> && std::atomic<T>::is_always_lock_free);

 public:
  constexpr RelaxedAtomic() noexcept : value_(T{}) {}
  // Implicit, like the conversion below, so the field reads and is written as a plain one.
  constexpr RelaxedAtomic(T value) noexcept : value_(value) {}
  RelaxedAtomic(const RelaxedAtomic& other) noexcept : value_(other.load()) {}
  RelaxedAtomic& operator=(const RelaxedAtomic& other) noexcept {
    store(other.load());
    return *this;
  }
  RelaxedAtomic& operator=(T value) noexcept {
    store(value);
    return *this;
  }
  operator T() const noexcept { return load(); }

  T load() const noexcept { return value_.load(std::memory_order_relaxed); }
  void store(T value) noexcept { value_.store(value, std::memory_order_relaxed); }
  T exchange(T value) noexcept { return value_.exchange(value, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

}  // namespace tw
