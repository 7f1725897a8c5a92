#pragma once
// Keeping the process's memory in RAM, so that a real-time thread never waits for a page the
// kernel took back on a machine short of memory.
#include <cstdint>

namespace tw::platform {

struct MemoryLockResult {
  bool locked = false;
  // The lock limit the process runs with (RLIMIT_MEMLOCK, after its soft limit was raised to its
  // hard limit); UINT64_MAX when unlimited.
  uint64_t limitBytes = 0;
  int error = 0;  // errno of the lock that failed; 0 when locked or not tried
};

// Locks every page the process maps, now and later, each from when it is first touched (address
// space that is reserved and never touched stays free), when RLIMIT_MEMLOCK lets the process lock
// without limit. Under a finite limit it locks nothing: a limit the process grows past would make
// its later allocations fail. Any thread, once, at start.
MemoryLockResult LockProcessMemory() noexcept;

}  // namespace tw::platform
