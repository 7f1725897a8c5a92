#pragma once
// An owning pointer that stays trivially copyable, so that a record carrying strings or
// vectors can still cross a lock-free ring by plain copy. Ownership is by convention and
// follows the record that holds the box: exactly one holder releases it (see the owner rules
// of CoreCommand and UiEvent).
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tw {

template <class T>
struct HeapBox {
  T* ptr = nullptr;

  // Allocates a T built from the arguments; throws std::bad_alloc like new. Any thread.
  template <class... Args>
  static HeapBox make(Args&&... args) {
    return HeapBox{new T(std::forward<Args>(args)...)};
  }

  // Allocates without throwing; an empty box when memory ran out. Any thread.
  template <class... Args>
  static HeapBox tryMake(Args&&... args) noexcept {
    static_assert(std::is_nothrow_constructible_v<T, Args&&...>);
    return HeapBox{new (std::nothrow) T(std::forward<Args>(args)...)};
  }

  // Frees the held object (if any) and empties the box. Only the current owner may call it.
  void reset() noexcept {
    delete ptr;
    ptr = nullptr;
  }

  // Hands the held object over and empties the box.
  std::unique_ptr<T> take() noexcept {
    T* p = ptr;
    ptr = nullptr;
    return std::unique_ptr<T>(p);
  }

  explicit operator bool() const noexcept { return ptr != nullptr; }
  T* get() const noexcept { return ptr; }
  T& operator*() const noexcept { return *ptr; }
  T* operator->() const noexcept { return ptr; }
};

}  // namespace tw
