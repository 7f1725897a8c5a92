#include "platform/memory_lock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tw::platform {
namespace {

// What the child reports through its exit status.
enum ChildResult : int {
  kAsExpected = 0,
  kLimitRefused = 77,  // the process may not set the limit the case needs
  kWrongLockFlag = 1,
  kWrongLimit = 2,
  kWrongLockedBytes = 3,
  kReservationFailed = 4,
};

// VmLck of /proc/self/status in kB, read without allocating (the child of a threaded process);
// -1 when unreadable.
long LockedKb() {
  const int fd = ::open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1;
  char text[8192];
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* at = std::strstr(text, "VmLck:");
  return at == nullptr ? -1 : std::strtol(at + 6, nullptr, 10);
}

// Runs the lock under `limit` in a child process and checks what it did there.
int LockUnderLimit(rlim_t limit) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit wanted{limit, limit};
    if (::setrlimit(RLIMIT_MEMLOCK, &wanted) != 0) ::_exit(kLimitRefused);
    const MemoryLockResult result = LockProcessMemory();
    const bool unlimited = limit == RLIM_INFINITY;
    if (result.locked != unlimited) ::_exit(kWrongLockFlag);
    if (result.limitBytes != (unlimited ? UINT64_MAX : static_cast<uint64_t>(limit))) ::_exit(kWrongLimit);
    // A large reservation is still granted and costs nothing locked until it is touched.
    constexpr size_t kReserved = size_t{1} << 30;
    void* range = ::mmap(nullptr, kReserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) ::_exit(kReservationFailed);
    const long before = LockedKb();
    std::memset(range, 1, 1 << 20);
    const long after = LockedKb();
    if (unlimited ? (after - before < 1024 || after > (long{256} << 10)) : after != 0) ::_exit(kWrongLockedBytes);
    ::_exit(kAsExpected);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(MemoryLockTest, LocksOnlyWhenTheLimitLetsItAndOnlyWhatIsTouched) {
  // A finite limit the process may set: no more than its hard limit.
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &now), 0);
  const rlim_t finite = now.rlim_max == RLIM_INFINITY ? rlim_t{64} << 20 : std::min(now.rlim_max, rlim_t{64} << 20);
  EXPECT_EQ(LockUnderLimit(finite), kAsExpected) << "a finite limit: nothing locked";
  const int unlimited = LockUnderLimit(RLIM_INFINITY);
  if (unlimited == kLimitRefused) GTEST_SKIP() << "this process may not lift its lock limit";
  EXPECT_EQ(unlimited, kAsExpected) << "no limit: what is touched is locked, what is only reserved is not";
}

}  // namespace
}  // namespace tw::platform
