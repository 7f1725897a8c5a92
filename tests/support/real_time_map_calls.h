#pragma once
// The memory-map half of real_time_call_counter.h: replaces the C library's calls that map,
// unmap, protect or advise on memory for the whole test program that includes this header, in
// exactly one of its sources (the one that includes real_time_file_calls.h). On a counted thread
// each call is counted as RtCall::kMemoryMap with its caller under the call's name, then made as
// before; every other thread passes straight through. What the allocator maps for itself goes
// through the C library's own entry points and is counted as the allocation it serves.
#include <sys/mman.h>

#include "support/real_time_call_counter.h"
#include "support/real_time_file_calls.h"

namespace tw::test::map_calls_detail {

inline void Note(const char* name) {
  const RtThread thread = RealTimeCallCounter::CountedThread();
  if (thread != RtThread::kNone) RealTimeCallCounter::NoteCall(thread, RtCall::kMemoryMap, name);
}

}  // namespace tw::test::map_calls_detail

#define TW_COUNTED_MAP_CALL(ret, name, params, args)                                                  \
  namespace tw::test::map_calls_detail {                                                              \
  inline constinit file_calls_detail::NextCall<ret(*) params> next_##name{#name};                     \
  inline const bool resolved_##name = next_##name.get() != nullptr;                                   \
  }                                                                                                   \
  extern "C" ret name params noexcept {                                                               \
    tw::test::map_calls_detail::Note(#name);                                                          \
    return tw::test::map_calls_detail::next_##name.get() args;                                        \
  }

TW_COUNTED_MAP_CALL(void*, mmap, (void* addr, size_t length, int prot, int flags, int fd, off_t offset),
                    (addr, length, prot, flags, fd, offset))
TW_COUNTED_MAP_CALL(void*, mmap64, (void* addr, size_t length, int prot, int flags, int fd, off64_t offset),
                    (addr, length, prot, flags, fd, offset))
TW_COUNTED_MAP_CALL(int, munmap, (void* addr, size_t length), (addr, length))
TW_COUNTED_MAP_CALL(int, mprotect, (void* addr, size_t length, int prot), (addr, length, prot))
TW_COUNTED_MAP_CALL(int, madvise, (void* addr, size_t length, int advice), (addr, length, advice))

#undef TW_COUNTED_MAP_CALL
