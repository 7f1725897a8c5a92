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
    if (errno != ENOENT) error = std::strerror(errno);
    return false;
  }
  return CheckEntry(path, st, error);
}

bool EnsurePrivateFolder(const std::string& path, std::string& error) {
  error.clear();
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
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return CheckOwnFolder(path, st, error) && KeepToOwner(path, st, error);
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
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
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
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace tw::platform
