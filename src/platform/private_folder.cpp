/*
 * Creates folders and files closed to other users, and tightens the mode of existing ones after
 * checking their type and owner. The folder functions make the entry first and then examine
 * whatever is at the path, so new and existing folders pass through the same checks. The file
 * functions work on an open descriptor, which keeps the check and the mode change on one file.
 * ReplacePrivateFile stands apart: it builds a complete temporary file and renames it into place.
 */
#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tw::platform {
namespace {

// A folder this user owns.
bool CheckOwnFolder(const std::string& path, const struct stat& st, std::string& error) {
  if (!S_ISDIR(st.st_mode)) {
    error = "not a folder: " + path;
    return false;
  }
  // The effective user id is compared, as that is the one the kernel gives to entries this process
  // creates.
  if (st.st_uid != ::geteuid()) {
    error = "folder of another user: " + path;
    return false;
  }
  return true;
}

// As lstat saw it: a folder this user owns, and not a link to one.
bool CheckEntry(const std::string& path, const struct stat& st, std::string& error) {
  if (S_ISLNK(st.st_mode)) {
    error = "refusing a link at " + path;
    return false;
  }
  return CheckOwnFolder(path, st, error);
}

// Takes group and other access away where there is any.
bool KeepToOwner(const std::string& path, const struct stat& st, std::string& error) {
  // A mode of 0755 has 055 left under the mask and is changed; 0700 or 0500 has nothing left and
  // is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool IsPrivateFolder(const std::string& path, std::string& error) {
  error.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing entry leaves the reason empty, which lets the caller tell absent from refused.
    if (errno != ENOENT) error = std::strerror(errno);
    return false;
  }
  return CheckEntry(path, st, error);
}

bool EnsurePrivateFolder(const std::string& path, std::string& error) {
  error.clear();
  // Creating without looking first leaves no gap between a test and the creation. EEXIST says
  // nothing about what is there, so lstat and the checks below decide.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return CheckEntry(path, st, error) && KeepToOwner(path, st, error);
}

bool EnsureUserOnlyFolder(const std::string& path, std::string& error) {
  error.clear();
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // The error code is not examined: if a parent is still missing, mkdir below fails and its errno
  // becomes the reason.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  // mkdir reports EEXIST for a link as well. stat then looks at its target, so a dangling link
  // fails here, and the owner checked is that of the target folder.
  if (::stat(path.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return CheckOwnFolder(path, st, error) && KeepToOwner(path, st, error);
}

bool EnsurePrivateFile(const std::string& path, std::string& error) {
  error.clear();
  // O_NONBLOCK: a FIFO planted at the path is opened without waiting for a writer, then refused.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // ELOOP is how O_NOFOLLOW reports a link as the last part of the path.
    error = errno == ELOOP ? "refusing a link at " + path : std::string(std::strerror(errno));
    return false;
  }
  struct stat st {};
  // The descriptor is examined, not the path, so a rename in between cannot swap the file being
  // checked. Masking with 0700 keeps the owner's bits: 0644 becomes 0600.
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a file: " + path;
    ok = false;
  } else if (st.st_uid != ::geteuid()) {
    error = "file of another user: " + path;
    ok = false;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  ::close(fd);
  return ok;
}

int KeepEntriesBelowToOwner(const std::string& folder) {
  namespace fs = std::filesystem;
  int changed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // An error while advancing ends the walk; entries changed up to then stay changed and are
  // counted.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat seen {};
    // A first look by path skips entries that are already closed to others, and keeps devices and
    // FIFOs from being opened at all.
    if (::lstat(path.c_str(), &seen) != 0 || (seen.st_mode & 077) == 0) continue;
    const bool isFolder = S_ISDIR(seen.st_mode);
    if (!isFolder && !S_ISREG(seen.st_mode)) continue;
    // Opened without following a link, so the mode is changed on the entry that was looked at.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                            (isFolder ? O_DIRECTORY : 0));
    if (fd < 0) continue;
    struct stat st {};
    // Type, owner and mode are tested again because the path may name another entry since lstat. A
    // folder at 0755 becomes 0700 and a file at 0640 becomes 0600.
    if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) == 0) {
      ++changed;
    }
    ::close(fd);
  }
  return changed;
}

bool ReplacePrivateFile(const std::string& path, const std::string& bytes, int& errorCode, bool& renameFailed) {
  errorCode = 0;
  renameFailed = false;
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    errorCode = errno;
    return false;
  }
  // The mode given to open counts only for a file it creates; a leftover temporary file would keep
  // its old one.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from what was accepted, and an
  // interrupted call is repeated.
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errorCode = errno;
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // Synced before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (ok && ::fsync(fd) != 0) {
    errorCode = errno;
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    errorCode = errno;
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    errorCode = errno;
    renameFailed = true;
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  // The new file is already in place, so a folder that cannot be opened or synced does not turn
  // the result into a failure.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace tw::platform
