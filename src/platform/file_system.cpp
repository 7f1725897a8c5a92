/*
 * Implements the file operations directly on POSIX calls and turns each failure into an errno
 * value in the result, so callers need not read errno themselves. Writers reach it through
 * CurrentFileSystem, which returns the one shared Posix object unless g_current points to an
 * override.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/file_creation_mask.h"

namespace tw::platform {
namespace {

class Posix final : public FileSystem {
 public:
  int createExclusive(const std::string& path, int mode) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    // The create ran under the process mask, which may have removed more than the user's own
    // would. With mode 0666 and a user mask of 022, the file is created 0600 and becomes 0644
    // here.
    ApplyUserFileMode(fd, static_cast<mode_t>(mode));
    return fd;
  }
  int writeAll(int fd, const void* data, size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // A write that makes no progress is reported as an error, since retrying it could loop
      // forever.
      if (n == 0) return EIO;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return 0;
  }
  int fsync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
  int close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }
  int rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int unlink(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
  int fsyncPath(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // The result is taken before the close, which may overwrite errno.
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
  }
  int fsyncFolder(const std::string& folder) override {
    // An empty folder, as a bare file name has for its parent, means the working directory.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
  }
};

std::atomic<FileSystem*> g_current{nullptr};

}  // namespace

FileSystem& PosixFileSystem() {
  static Posix posix;
  return posix;
}

FileSystem& CurrentFileSystem() {
  FileSystem* fs = g_current.load(std::memory_order_acquire);
  return fs ? *fs : PosixFileSystem();
}

// The exchange keeps whatever was installed before, so nested overrides restore correctly when
// destroyed in reverse order.
ScopedFileSystemOverride::ScopedFileSystemOverride(FileSystem& fs)
    : previous_(g_current.exchange(&fs, std::memory_order_acq_rel)) {}

ScopedFileSystemOverride::~ScopedFileSystemOverride() { g_current.store(previous_, std::memory_order_release); }

}  // namespace tw::platform
