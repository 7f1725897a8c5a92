/*
 * Keeps a clip's floats in one of three storages: a heap vector, a page reservation, or a record
 * shared with readers. data_, size_ and capacity_ cache where the samples lie, so each change of
 * storage has to refresh them through point_at_heap_ or point_at_pages_. Sharing hands the storage
 * to a reference-counted record, and a writer that needs more room afterwards copies the samples
 * to a fresh heap buffer.
 */
#include "session/media/clip_samples.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tw {

ClipSamples::ClipSamples(std::vector<float>&& samples) noexcept : heap_(std::move(samples)) { point_at_heap_(); }

ClipSamples::ClipSamples(ClipSamples&& other) noexcept
    : heap_(std::move(other.heap_)),
      pages_(std::move(other.pages_)),
      shared_(std::move(other.shared_)),
      offset_(std::exchange(other.offset_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {
  // The moved-from vector is empty, so this leaves other as a usable clip without samples.
  other.point_at_heap_();
}

ClipSamples& ClipSamples::operator=(ClipSamples&& other) noexcept {
  if (this != &other) {
    heap_ = std::move(other.heap_);
    pages_ = std::move(other.pages_);
    shared_ = std::move(other.shared_);
    offset_ = std::exchange(other.offset_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    // Move assignment leaves a vector valid but with unspecified content; clearing it makes sure
    // other ends up empty.
    other.heap_.clear();
    other.point_at_heap_();
  }
  return *this;
}

void ClipSamples::point_at_heap_() noexcept {
  data_ = heap_.data();
  size_ = heap_.size();
  capacity_ = heap_.capacity();
}

// Leaves size_ to the caller. With 4096 bytes committed and offset_ 100, capacity_ becomes 1024 -
// 100 = 924 floats.
void ClipSamples::point_at_pages_() noexcept {
  data_ = static_cast<float*>(pages_.data()) + offset_;
  const size_t committed = pages_.committed() / sizeof(float);
  capacity_ = committed > offset_ ? committed - offset_ : 0;
}

void ClipSamples::clear() noexcept {
  if (shared_) {
    shared_.reset();
    offset_ = 0;
    // share() emptied heap_ when it handed the storage over, so this sets size and capacity to 0.
    point_at_heap_();
    return;
  }
  if (pages_.empty()) {
    heap_.clear();
    point_at_heap_();
  } else {
    size_ = 0;
  }
}

void ClipSamples::move_to_heap_(size_t count) {
  std::vector<float> moved;
  // The only step here that can throw; it runs before any member changes, so a failed allocation
  // leaves the clip as it was.
  moved.reserve(std::max(count, size_));
  moved.assign(data_, data_ + size_);
  heap_ = std::move(moved);
  pages_ = platform::PageReservation();
  shared_.reset();
  offset_ = 0;
  point_at_heap_();
}

void ClipSamples::reserve(size_t count) {
  if (count <= capacity_) return;
  if (shared_) {
    move_to_heap_(count);
    return;
  }
  if (pages_.empty()) {
    heap_.reserve(count);
    point_at_heap_();
    return;
  }
  // Counts start at the first sample, so offset_ is added for the commit: offset 256 and count
  // 1000 need 1256 floats, 5024 bytes. A refused commit also falls through to the heap.
  if (count <= pages_.reserved() / sizeof(float) - offset_ && pages_.commit((offset_ + count) * sizeof(float))) {
    point_at_pages_();
    return;
  }
  // Past the end of the reservation the samples can only grow by moving.
  move_to_heap_(count);
}

void ClipSamples::resize(size_t count, float value) {
  if (shared_) move_to_heap_(count);
  if (pages_.empty()) {
    heap_.resize(count, value);
    point_at_heap_();
    return;
  }
  reserve(count);
  // reserve() may have moved the samples to the heap, so the storage is tested again before
  // choosing how to fill.
  if (!pages_.empty()) {
    if (count > size_) std::fill(data_ + size_, data_ + count, value);
    size_ = count;
    return;
  }
  heap_.resize(count, value);
  point_at_heap_();
}

void ClipSamples::adopt(platform::PageReservation&& pages, size_t offset, size_t count) noexcept {
  shared_.reset();
  heap_ = std::vector<float>();
  pages_ = std::move(pages);
  offset_ = pages_.empty() ? 0 : offset;
  size_ = pages_.empty() ? 0 : count;
  if (pages_.empty()) {
    point_at_heap_();
  } else {
    point_at_pages_();
  }
}

bool ClipSamples::extend_front(size_t count) noexcept {
  if (count == 0) return true;
  if (pages_.empty() || count > offset_) return false;  // shared samples have no pages_ either
  // Only the window moves back over floats already in the reservation; point_at_pages_ then
  // derives data_ and capacity_ from the smaller offset.
  offset_ -= count;
  size_ += count;
  point_at_pages_();
  return true;
}

bool ClipSamples::extend_back(size_t count) noexcept {
  if (count == 0) return true;
  if (pages_.empty() || count > capacity_ - size_) return false;
  size_ += count;
  return true;
}

platform::PageReservation ClipSamples::take_spare() noexcept {
  if (pages_.empty()) return platform::PageReservation();
  platform::PageReservation spare = pages_.split_from((offset_ + size_) * sizeof(float));
  if (pages_.empty()) {
    offset_ = 0;
    point_at_heap_();
  } else {
    // The split can lower the committed size, so capacity_ has to be computed again.
    point_at_pages_();
  }
  return spare;
}

std::shared_ptr<const float> ClipSamples::share() noexcept {
  if (size_ == 0) return nullptr;
  if (!shared_) {
    std::shared_ptr<SharedStorage> storage;
    try {
      storage = std::make_shared<SharedStorage>();
    } catch (const std::bad_alloc&) {
      // Nothing has been handed over yet, so the clip keeps its storage unchanged.
      return nullptr;
    }
    // Moving the buffer and the reservation moves no sample: data_ stays where it points.
    storage->heap.swap(heap_);
    storage->pages = std::move(pages_);
    shared_ = std::move(storage);
    // No spare room is left to write into: growing moves to storage of this clip's own.
    capacity_ = size_;
  }
  // Aliasing pointer: it counts references on the whole storage record but points at the first
  // sample.
  return std::shared_ptr<const float>(shared_, data_);
}

}  // namespace tw
