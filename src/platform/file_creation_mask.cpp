#include "platform/file_creation_mask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace tw::platform {
namespace {

constexpr mode_t kPrivateMask = 077;

// -1 while the private mask is not in use. Lock-free, so a forked child may read it.
std::atomic<int> g_userMask{-1};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void UsePrivateFileCreationMask() {
  const mode_t user = ::umask(kPrivateMask);
  g_userMask.store(static_cast<int>(user), std::memory_order_release);
}

int UserFileCreationMask() { return g_userMask.load(std::memory_order_acquire); }

void ApplyUserFileMode(int fd, mode_t mode) {
  const int user = UserFileCreationMask();
  if (user < 0 || fd < 0) return;
  const mode_t wanted = mode & ~static_cast<mode_t>(user) & 07777;
  if (wanted != (mode & ~kPrivateMask & 07777)) ::fchmod(fd, wanted);
}

void ApplyUserFolderMode(const char* path) {
  const int user = UserFileCreationMask();
  if (user < 0 || path == nullptr) return;
  const mode_t wanted = 0777 & ~static_cast<mode_t>(user);
  if (wanted == (0777 & ~kPrivateMask)) return;
  // Opened without following a link, so the mode is changed on the folder just made.
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ::fchmod(fd, wanted);
  ::close(fd);
}

ScopedPrivateFileCreationMask::ScopedPrivateFileCreationMask() { UsePrivateFileCreationMask(); }

ScopedPrivateFileCreationMask::~ScopedPrivateFileCreationMask() {
  const int user = g_userMask.exchange(-1, std::memory_order_acq_rel);
  if (user >= 0) ::umask(static_cast<mode_t>(user));
}

}  // namespace tw::platform
