#pragma once
// The counters of allocation_counter.h, for every source of a test program one of whose sources
// includes allocation_counter.h: while a thread has tCountAllocations set, its allocations are
// counted, with their bytes, and so are its frees. A test checks that the counting is in place
// (an allocation and a free of its own are counted) before it trusts a count of 0.
#include <atomic>
#include <cstdint>

inline thread_local bool tCountAllocations = false;
inline std::atomic<int> gCountedAllocations{0};
inline std::atomic<uint64_t> gCountedAllocationBytes{0};
inline std::atomic<int> gCountedFrees{0};
