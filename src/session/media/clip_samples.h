#pragma once
// The interleaved samples of an AudioClip: one contiguous run of floats, either in an ordinary
// heap buffer or, for a recorded take, in the page reservation the take was captured into, which
// the clip takes over where it lies instead of copying it. It reads like a vector of floats.
// Readers on other threads (the warp renderer) share the samples by reference instead of copying
// them; shared samples are never written again.
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/page_reservation.h"

namespace tw {

class ClipSamples {
 public:
  ClipSamples() noexcept = default;
  // Heap samples, taken as they are (a clip is made from a vector).
  ClipSamples(std::vector<float>&& samples) noexcept;
  ClipSamples(ClipSamples&& other) noexcept;
  ClipSamples& operator=(ClipSamples&& other) noexcept;
  ClipSamples(const ClipSamples&) = delete;
  ClipSamples& operator=(const ClipSamples&) = delete;

  // The writable accessors are for the samples' writer (a recording), which starts with clear(),
  // resize() or reserve(): those give shared samples up first, so nothing shared is written.
  float* data() noexcept { return data_; }
  const float* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Samples the storage holds without moving or allocating (no more than size() once shared).
  size_t capacity() const noexcept { return capacity_; }
  float& operator[](size_t i) noexcept { return data_[i]; }
  const float& operator[](size_t i) const noexcept { return data_[i]; }
  float* begin() noexcept { return data_; }
  float* end() noexcept { return data_ + size_; }
  const float* begin() const noexcept { return data_; }
  const float* end() const noexcept { return data_ + size_; }

  // No samples; the storage stays, unless it is shared: then this clip lets go of it (readers
  // keep it) and holds none.
  void clear() noexcept;
  // Room for `count` samples. Heap samples grow as a vector does (moving when they must);
  // reserved samples commit more of their reservation and move to the heap only past its end;
  // shared samples move to a heap buffer of this clip's own. Throws std::bad_alloc as a vector
  // does.
  void reserve(size_t count);
  // Sets the size; samples past the old size become `value`. Within capacity() nothing moves;
  // shared samples move to a heap buffer of this clip's own first.
  void resize(size_t count, float value = 0.0f);

  // Takes over `pages`, whose floats [offset, offset + count) are the samples (committed); the
  // storage held before is released on this thread (a shared one only once its readers let go).
  void adopt(platform::PageReservation&& pages, size_t offset, size_t count) noexcept;
  // Makes the `count` floats right in front of the first sample the first samples, moving
  // nothing; their values are what that memory held. False, with nothing changed, when the
  // storage has no such room (heap and shared samples never have, except for a count of 0).
  bool extend_front(size_t count) noexcept;
  // Makes the `count` floats right after the last sample samples too, writing nothing: their values
  // are what that memory holds (zeros in pages nothing wrote yet, as in a take's fresh space).
  // False, with nothing changed, when the storage is not a reservation or has no such room.
  bool extend_back(size_t count) noexcept;
  // Splits the reservation's pages and address space past the last sample off and returns them,
  // so that the caller gives them back where that may take its time (a take's end hands them to
  // the take-space worker); an empty reservation for heap samples (shrinking them would copy)
  // and for a reservation without spare pages.
  platform::PageReservation take_spare() noexcept;
  // Whether the samples lie in a page reservation (a recorded take's) that is not shared.
  bool in_reservation() const noexcept { return !pages_.empty(); }

  // The samples [data(), data() + size()) for a reader on another thread, without a copy: the
  // pointer keeps their storage alive however this clip changes or ends, and the storage is never
  // written again (the writer's next change moves this clip off it). Null when there are no
  // samples, or when the small record that shares them cannot be allocated. Called by the
  // samples' writer's thread (the core thread); the first call for a storage allocates that
  // record, later calls only count a reference.
  std::shared_ptr<const float> share() noexcept;

 private:
  // The storage once it is shared: owned by this clip and its readers together, read-only.
  struct SharedStorage {
    std::vector<float> heap;
    platform::PageReservation pages;
  };

  void point_at_heap_() noexcept;
  void point_at_pages_() noexcept;
  // Copies the samples into a heap buffer with room for `count`, leaving the storage held before
  // (the reservation or the shared storage) behind.
  void move_to_heap_(size_t count);

  std::vector<float> heap_;          // the samples unless pages_ or shared_ holds them
  platform::PageReservation pages_;  // a take's storage, or empty
  std::shared_ptr<const SharedStorage> shared_;  // the storage given to readers, or empty
  size_t offset_ = 0;                // floats of pages_ in front of the first sample
  float* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tw
