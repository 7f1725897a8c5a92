#pragma once
// Address space taken up front and backed by memory only where it is committed: the Linux
// stand-in for VirtualAlloc's reserve and commit. A buffer that grows by committing more of its
// reservation never moves, so whatever was written into it stays where it is.
#include <cstddef>

namespace tw::platform {

class PageReservation {
 public:
  // An empty reservation: no address space, nothing committed.
  PageReservation() noexcept = default;
  // Reserves `bytes` rounded up to whole pages, with nothing committed; an empty reservation when
  // `bytes` is 0 or the system refuses. Any thread.
  explicit PageReservation(size_t bytes) noexcept;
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
  // Gives back the pages and the address space from `bytes` (rounded up to a page) to the end;
  // the reservation ends there (all of it goes when `bytes` is 0).
  void release_from(size_t bytes) noexcept;

  static size_t page_size() noexcept;

 private:
  void release_() noexcept;

  void* base_ = nullptr;
  size_t reserved_ = 0;
  size_t committed_ = 0;
};

}  // namespace tw::platform
