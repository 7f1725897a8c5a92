#pragma once
// Values handed out as shared handles and taken back, storage and all, when the last handle goes:
// a writer that publishes a new value for every change (through a SnapshotCell) then neither
// allocates nor frees to do it. The pool's entries and the handles' reference counts are made
// with the pool; an entry comes back with whatever room its value had. When every entry is out,
// take() gives an empty handle and the caller makes a value the ordinary way.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace tw {

template <class T, size_t N>
class RecyclingPool {
  // Room for a handle's reference count: a shared_ptr's counted-deleter record.
  static constexpr size_t kCountBytes = 64;

  struct Entry {
    T value;
    alignas(std::max_align_t) unsigned char count[kCountBytes];
    std::atomic<bool> out{false};
  };

  // Gives a handle's reference count the entry's own room, and frees the entry when the count
  // goes (after the value's last handle is released).
  template <class U>
  struct EntryAllocator {
    using value_type = U;
    template <class V>
    struct rebind {
      using other = EntryAllocator<V>;
    };
    Entry* entry;
    explicit EntryAllocator(Entry* e) noexcept : entry(e) {}
    template <class V>
    EntryAllocator(const EntryAllocator<V>& other) noexcept : entry(other.entry) {}
    U* allocate(size_t n) {
      static_assert(sizeof(U) <= kCountBytes && alignof(U) <= alignof(std::max_align_t),
                    "the handle's reference count must fit the entry's room");
      if (n != 1) throw std::bad_alloc();
      return reinterpret_cast<U*>(entry->count);
    }
    void deallocate(U*, size_t) noexcept { entry->out.store(false, std::memory_order_release); }
    template <class V>
    bool operator==(const EntryAllocator<V>& other) const noexcept {
      return entry == other.entry;
    }
  };

 public:
  // Makes the N entries, each value made by `prepare` (given a default T&) for the room it
  // should keep. Any thread, before the pool is shared.
  template <class Prepare>
  explicit RecyclingPool(Prepare&& prepare) {
    for (std::unique_ptr<Entry>& entry : entries_) {
      entry = std::make_unique<Entry>();
      prepare(entry->value);
    }
  }
  // Every handle must have gone.
  ~RecyclingPool() = default;
  RecyclingPool(const RecyclingPool&) = delete;
  RecyclingPool& operator=(const RecyclingPool&) = delete;

  // A handle of an entry nobody holds, its value as the last holder left it; empty when every
  // entry is out. Never allocates; one thread at a time may take, any thread may release.
  std::shared_ptr<T> take() noexcept {
    for (std::unique_ptr<Entry>& entry : entries_) {
      bool expected = false;
      if (entry->out.load(std::memory_order_relaxed) ||
          !entry->out.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        continue;
      }
      return std::shared_ptr<T>(&entry->value, [](T*) noexcept {}, EntryAllocator<T>(entry.get()));
    }
    return nullptr;
  }

 private:
  std::array<std::unique_ptr<Entry>, N> entries_;
};

}  // namespace tw
