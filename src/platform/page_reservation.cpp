/*
 * Owns one anonymous mapping and tracks how much of it, counted from the start, is open for
 * access. Committing changes page protection in place, so addresses stay valid. Moves and splits
 * only hand over the three fields, leaving each mapped page with one owner that unmaps it.
 */
#include "platform/page_reservation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace tw::platform {

namespace {

size_t RoundUpToPage(size_t bytes) {
  const size_t page = PageReservation::page_size();
  // With 4096-byte pages, 4097 gives 8192 / 4096 * 4096 = 8192, while 4096 stays 4096.
  return (bytes + page - 1) / page * page;
}

}  // namespace

size_t PageReservation::page_size() noexcept {
  static const size_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<size_t>(value) : size_t{4096};
  }();
  return size;
}

PageReservation::PageReservation(size_t bytes, Access access) noexcept {
  if (bytes == 0) return;
  const size_t size = RoundUpToPage(bytes);
  // The rounding wraps for sizes near SIZE_MAX, which shows as a result smaller than the request;
  // the reservation then stays empty.
  if (size < bytes) return;
  // No commit charge where the system allows it; no access either until pages are committed,
  // unless the whole range is opened at once.
  const int protection = access == Access::kReadWrite ? PROT_READ | PROT_WRITE : PROT_NONE;
  void* p = ::mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = p;
  reserved_ = size;
  if (access == Access::kReadWrite) committed_ = size;
}

PageReservation::~PageReservation() { release_(); }

PageReservation::PageReservation(PageReservation&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      reserved_(std::exchange(other.reserved_, 0)),
      committed_(std::exchange(other.committed_, 0)) {}

PageReservation& PageReservation::operator=(PageReservation&& other) noexcept {
  if (this != &other) {
    release_();
    base_ = std::exchange(other.base_, nullptr);
    reserved_ = std::exchange(other.reserved_, 0);
    committed_ = std::exchange(other.committed_, 0);
  }
  return *this;
}

bool PageReservation::commit(size_t bytes) noexcept {
  if (bytes <= committed_) return true;
  if (base_ == nullptr || bytes > reserved_) return false;
  // reserved_ is a whole number of pages, so the rounded end cannot pass it. committed_ is one
  // too, which gives mprotect the page-aligned start it requires.
  const size_t end = RoundUpToPage(bytes);
  char* from = static_cast<char*>(base_) + committed_;
  if (::mprotect(from, end - committed_, PROT_READ | PROT_WRITE) != 0) return false;
  committed_ = end;
  return true;
}

PageReservation PageReservation::split_from(size_t bytes) noexcept {
  const size_t end = RoundUpToPage(bytes);
  if (base_ == nullptr || end >= reserved_) return PageReservation();
  // With 16384 bytes reserved and 12288 committed, a split at 8192 gives the back part 8192
  // reserved and 4096 committed; this one keeps 8192 of each.
  PageReservation back(static_cast<char*>(base_) + end, reserved_ - end, committed_ > end ? committed_ - end : 0);
  // The whole range has moved to the returned object, so the base is cleared here or both would
  // unmap it.
  if (end == 0) {
    base_ = nullptr;
    reserved_ = 0;
    committed_ = 0;
  } else {
    reserved_ = end;
    if (committed_ > end) committed_ = end;
  }
  return back;
}

void PageReservation::release_() noexcept {
  // munmap accepts any page-aligned part of a mapping, so the two sides of a split can go
  // separately and in either order.
  if (base_ != nullptr) ::munmap(base_, reserved_);
  base_ = nullptr;
  reserved_ = 0;
  committed_ = 0;
}

}  // namespace tw::platform
