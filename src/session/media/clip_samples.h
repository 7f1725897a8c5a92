#pragma once
// The interleaved samples of an AudioClip: one contiguous run of floats, either in an ordinary
// heap buffer or, for a recorded take, in the page reservation the take was captured into, which
// the clip takes over where it lies instead of copying it. It reads like a vector of floats.
#include <cstddef>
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

  float* data() noexcept { return data_; }
  const float* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Samples the storage holds without moving or allocating.
  size_t capacity() const noexcept { return capacity_; }
  float& operator[](size_t i) noexcept { return data_[i]; }
  const float& operator[](size_t i) const noexcept { return data_[i]; }
  float* begin() noexcept { return data_; }
  float* end() noexcept { return data_ + size_; }
  const float* begin() const noexcept { return data_; }
  const float* end() const noexcept { return data_ + size_; }

  // No samples; the storage stays.
  void clear() noexcept;
  // Room for `count` samples. Heap samples grow as a vector does (moving when they must);
  // reserved samples commit more of their reservation and move to the heap only past its end.
  // Throws std::bad_alloc as a vector does.
  void reserve(size_t count);
  // Sets the size; samples past the old size become `value`. Within capacity() nothing moves.
  void resize(size_t count, float value = 0.0f);

  // Takes over `pages`, whose floats [offset, offset + count) are the samples (committed); the
  // storage held before is released on this thread.
  void adopt(platform::PageReservation&& pages, size_t offset, size_t count) noexcept;
  // Makes the `count` floats right in front of the first sample the first samples, moving
  // nothing; their values are what that memory held. False, with nothing changed, when the
  // storage has no such room (heap samples never have, except for a count of 0).
  bool extend_front(size_t count) noexcept;
  // Gives the reservation's pages and address space past the last sample back to the system.
  // Heap samples are left as they are: shrinking them would copy.
  void release_spare() noexcept;
  // Whether the samples lie in a page reservation (a recorded take's).
  bool in_reservation() const noexcept { return !pages_.empty(); }

 private:
  void point_at_heap_() noexcept;
  void point_at_pages_() noexcept;

  std::vector<float> heap_;          // the samples unless pages_ holds them
  platform::PageReservation pages_;  // a take's storage, or empty
  size_t offset_ = 0;                // floats of pages_ in front of the first sample
  float* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tw
