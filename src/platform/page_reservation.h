#pragma once
// Address space taken up front and backed by memory only where it is committed: the Linux
// stand-in for VirtualAlloc's reserve and commit. A buffer that grows by committing more of its
// reservation never moves, so whatever was written into it stays where it is. A reservation can
// also be opened for reading and writing at once, its pages backed when first touched, and split
// in two without a system call, so that the part a buffer keeps and the part it gives back can
// go to different owners (and be released on different threads).
#include <cstddef>

namespace tw::platform {

class PageReservation {
 public:
  // An empty reservation: no address space, nothing committed.
  PageReservation() noexcept = default;
  // How the range starts out: kNoAccess until commit() opens its pages; kReadWrite all at once,
  // committed as far as commit() is concerned, each page backed when first touched and charged
  // to no commit limit where the system allows it.
  enum class Access { kNoAccess, kReadWrite };
  // Reserves `bytes` rounded up to whole pages; an empty reservation when `bytes` is 0 or the
  // system refuses. Any thread.
  explicit PageReservation(size_t bytes, Access access = Access::kNoAccess) noexcept;
  // Gives the whole range back, committed pages included.
  ~PageReservation();
  PageReservation(PageReservation&& other) noexcept;
  PageReservation& operator=(PageReservation&& other) noexcept;
  PageReservation(const PageReservation&) = delete;
  PageReservation& operator=(const PageReservation&) = delete;

  bool empty() const noexcept { return base_ == nullptr; }
  // The first byte of the range (page aligned), null when empty.
  void* data() const noexcept { return base_; }
  size_t reserved() const noexcept { return reserved_; }
  // Bytes from the start that are readable and writable (whole pages).
  size_t committed() const noexcept { return committed_; }

  // Commits [0, bytes) rounded up to whole pages; pages never written read as zero. True when
  // that much is committed; false, with nothing changed, when `bytes` lies past the reservation
  // or the system refuses. Any thread that owns the reservation.
  bool commit(size_t bytes) noexcept;
  // Splits the range from `bytes` (rounded up to a page) to the end off as a reservation of its
  // own, committed as far as this one was there, and returns it; this one ends at that point (and
  // is empty when `bytes` is 0). An empty reservation when nothing lies past that point. No
  // system call: the part given back is released wherever its owner is destroyed.
  PageReservation split_from(size_t bytes) noexcept;

  static size_t page_size() noexcept;

 private:
  PageReservation(void* base, size_t reserved, size_t committed) noexcept
      : base_(base), reserved_(reserved), committed_(committed) {}
  void release_() noexcept;

  void* base_ = nullptr;
  size_t reserved_ = 0;
  size_t committed_ = 0;
};

}  // namespace tw::platform
