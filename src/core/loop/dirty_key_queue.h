#pragma once
// A first-in first-out queue of distinct 64-bit keys with its room made up front: the core
// thread's lists of the tracks and cells whose state the page is owed. A key already queued
// keeps its place, so a burst of marks for one cell publishes it once; adding, finding and
// taking a key are each a few steps whatever the queue holds (a ring of keys and a hash index
// of their places in it), and nothing moves the other keys or allocates. One thread uses a
// queue at a time (the core thread while its loop runs).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw {

class DirtyKeyQueue {
 public:
  enum class Push {
    kQueued,         // the key joined the back
    kAlreadyQueued,  // it was queued already and keeps its place
    kFull,           // no room: the key was not queued
  };

  // Room for `capacity` keys (at least 1), made here.
  explicit DirtyKeyQueue(size_t capacity);
  DirtyKeyQueue(const DirtyKeyQueue&) = delete;
  DirtyKeyQueue& operator=(const DirtyKeyQueue&) = delete;

  // Queues `key` at the back unless it is queued already or the queue is full.
  Push push(uint64_t key);
  // Takes the front key out and returns it; the queue must not be empty.
  uint64_t pop();
  bool contains(uint64_t key) const;
  // The key `index` places from the front (0 is the front); index < size().
  uint64_t at(size_t index) const { return ring_[(head_ + index) % ring_.size()]; }
  // Empties the queue, in steps as many as the keys it held.
  void clear();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return ring_.size(); }

 private:
  static constexpr uint32_t kNoPlace = UINT32_MAX;

  size_t home_(uint64_t key) const;
  // The index slot that holds `key`'s place in the ring, or the slot it would take.
  size_t find_(uint64_t key) const;
  void unindex_(size_t slot);

  std::vector<uint64_t> ring_;
  // Open addressing with linear probing, at most half full: each slot holds the ring place of
  // one queued key, or kNoPlace.
  std::vector<uint32_t> index_;
  size_t mask_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace tw
