#pragma once
// The few file operations that the crash-safe writers (project files, settings files) go
// through, behind one narrow interface so that tests can record their order and inject
// failures. Every operation reports errno (0 on success) instead of throwing.
#include <cstddef>
#include <string>

namespace tw::platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates a new file for writing: O_CREAT|O_EXCL|O_NOFOLLOW, so an existing file or a link
  // at `path` is refused (EEXIST, ELOOP). It gets `mode` less the user's file-creation mask
  // (ApplyUserFileMode). Returns the descriptor, or -errno.
  virtual int createExclusive(const std::string& path, int mode) = 0;
  // Writes every byte (retrying short writes and EINTR); 0 or errno.
  virtual int writeAll(int fd, const void* data, size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  // rename(2): replaces `to` in one step; 0 or errno.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // unlink(2) of a file (never follows a link); 0 or errno.
  virtual int unlink(const std::string& path) = 0;
  // Opens an existing file read-only (O_NOFOLLOW) and fsyncs it: for files that another party
  // wrote (a plug-in's own state save, a copy).
  virtual int fsyncPath(const std::string& path) = 0;
  // Opens the folder and fsyncs it, so that a rename or a new name in it survives a crash.
  virtual int fsyncFolder(const std::string& folder) = 0;
};

// The plain POSIX implementation.
FileSystem& PosixFileSystem();

// The file system the writers use: PosixFileSystem() unless a test installed another one.
// Any thread.
FileSystem& CurrentFileSystem();

// Installs `fs` as CurrentFileSystem() for the object's lifetime (tests). Not nested across
// threads: install before the writers run and remove after they finished.
class ScopedFileSystemOverride {
 public:
  explicit ScopedFileSystemOverride(FileSystem& fs);
  ~ScopedFileSystemOverride();
  ScopedFileSystemOverride(const ScopedFileSystemOverride&) = delete;
  ScopedFileSystemOverride& operator=(const ScopedFileSystemOverride&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace tw::platform
