#include "platform/memory_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tw::platform {

void AdviseHugePages(void* data, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (data == nullptr || end <= begin) return;
  // Only a hint: a kernel without transparent huge pages answers EINVAL and nothing changes.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

// Advises on the whole pages inside [data, data + bytes): the partly covered first and last ones
// may hold a neighbour's bytes, which a child must still find.
void AdviseWholePages(void* data, size_t bytes, int advice) {
  const long pageValue = ::sysconf(_SC_PAGESIZE);
  const uintptr_t page = pageValue > 0 ? static_cast<uintptr_t>(pageValue) : 4096;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + bytes) & ~(page - 1);
  if (data == nullptr || end <= begin) return;
  // Only a hint: a kernel that refuses (EINVAL) leaves the pages as they were.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

void KeepOutOfForks(void* data, size_t bytes) { AdviseWholePages(data, bytes, MADV_WIPEONFORK); }

void CopyIntoForks(void* data, size_t bytes) { AdviseWholePages(data, bytes, MADV_KEEPONFORK); }

void PrefaultPages(void* data, size_t bytes) {
  if (data == nullptr || bytes == 0) return;
  const long pageValue = ::sysconf(_SC_PAGESIZE);
  const uintptr_t page = pageValue > 0 ? static_cast<uintptr_t>(pageValue) : 4096;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t end = start + bytes;
#ifdef MADV_POPULATE_WRITE
  // The kernel faults the pages in without changing a byte, also on the partly covered first and
  // last pages, which neighbours may be writing; then one read per page, inside the range only,
  // is the access from user space.
  const uintptr_t first = start & ~(page - 1);
  const uintptr_t last = (end + page - 1) & ~(page - 1);
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0) {
    for (uintptr_t at = start; at < end; at = (at & ~(page - 1)) + page) {
      (void)__atomic_load_n(reinterpret_cast<const unsigned char*>(at), __ATOMIC_RELAXED);
    }
    return;
  }
#endif
  // An older kernel: one write of an unchanged value per page, inside the range only.
  for (uintptr_t at = start; at < end; at = (at & ~(page - 1)) + page) {
    __atomic_fetch_add(reinterpret_cast<unsigned char*>(at), 0, __ATOMIC_RELAXED);
  }
}

}  // namespace tw::platform
