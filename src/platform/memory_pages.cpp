#include "platform/memory_pages.h"

#include <sys/mman.h>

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

}  // namespace tw::platform
