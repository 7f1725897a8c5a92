#pragma once
// An owning pointer that stays trivially copyable, so that a record carrying strings or
// vectors can still cross a lock-free ring by plain copy. Ownership is by convention and
// follows the record that holds the box: exactly one holder releases it (see the owner rules
// of CoreCommand and UiEvent).
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "queue/off_core_reclaimer.h"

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

  // Hands the held object to the reclaimer (queue/off_core_reclaimer.h), or frees it here when
  // the reclaimer's ring is full, and empties the box. Only the current owner may call it.
  void retire() noexcept {
    RetireOrDelete(ptr);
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

// An owning pointer to an object of a type the holder need not know, with the function that
// destroys it; trivially copyable like HeapBox, and released or retired as one by a flat
// record's walk (heap_box_fields.h). The owner rules are HeapBox's.
struct ErasedBox {
  void* ptr = nullptr;
  ReclaimFunction destroy = nullptr;

  template <class T>
  static ErasedBox own(T* object) noexcept {
    return ErasedBox{object, [](void* p) noexcept { delete static_cast<T*>(p); }};
  }

  // Destroys the held object (if any) and empties the box.
  void reset() noexcept {
    if (ptr != nullptr && destroy != nullptr) destroy(ptr);
    ptr = nullptr;
    destroy = nullptr;
  }
  // As reset(), but the object is destroyed by the reclaimer when its ring takes it.
  void retire() noexcept {
    if (ptr != nullptr && destroy != nullptr && !RetireOffCore(ptr, destroy)) destroy(ptr);
    ptr = nullptr;
    destroy = nullptr;
  }
  // The held object as a T, for the one who knows what it holds; null when empty.
  template <class T>
  T* as() const noexcept {
    return static_cast<T*>(ptr);
  }
  explicit operator bool() const noexcept { return ptr != nullptr; }
};

}  // namespace tw
