#include "platform/memory_lock.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>

namespace tw::platform {

MemoryLockResult LockProcessMemory() noexcept {
  MemoryLockResult result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    result.error = errno;
    return result;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_MEMLOCK, &raised) == 0) limit = raised;
  }
  result.limitBytes = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
  if (limit.rlim_cur != RLIM_INFINITY) return result;
  // On fault: the take spaces reserve large ranges that are backed only as a take writes them.
  if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
    result.error = errno;
    return result;
  }
  result.locked = true;
  return result;
}

}  // namespace tw::platform
