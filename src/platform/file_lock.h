#pragma once
// Serialising the read-modify-write of a shared file across threads and processes, and keeping a
// damaged file aside before it is rewritten.
#include <string>

namespace tw::platform {

// Holds an exclusive flock on lockPath (created 0600 when missing) for its lifetime. Each holder
// opens its own descriptor, so two threads of one process exclude each other as two processes
// do. Not reentrant: a thread must not take a second lock on the same path. Any thread.
class ScopedFileLock {
 public:
  explicit ScopedFileLock(const std::string& lockPath);
  ~ScopedFileLock();
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Renames path to "<path>.corrupt-<UTC time>" without replacing any file (a numbered suffix is
// added when that name is taken; on a file system without a no-replace rename the file is copied
// there and then removed). Returns the new name, or empty when nothing was kept aside, in which
// case the file is still at path and a caller must not overwrite it.
std::string KeepFileAside(const std::string& path);

}  // namespace tw::platform
