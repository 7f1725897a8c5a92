#pragma once
// The counters of allocation_counter.h, for every source of a test program one of whose sources
// includes allocation_counter.h: while a thread has tCountAllocations set, its allocations are
// counted, with their bytes. A test checks that the counting is in place (an allocation of its
// own is counted) before it trusts a count of 0.
#include <atomic>
#include <cstdint>

inline thread_local bool tCountAllocations = false;
inline std::atomic<int> gCountedAllocations{0};
inline std::atomic<uint64_t> gCountedAllocationBytes{0};
