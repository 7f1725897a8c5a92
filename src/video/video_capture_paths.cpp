/*
 * Chooses the folder for recordings, creates a new uniquely named file there and keeps it open in
 * a move-only owner. The owner remembers the file's device and inode from the open descriptor.
 * When asked to delete, it compares them with what the name leads to at that moment, so a file
 * that has since taken the name is kept.
 */
#include "video/video_capture_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/file_creation_mask.h"
#include "platform/user_folders.h"
#include "runtime/paths.h"

namespace tw {

std::string ResolveVideoCaptureDirectory(const std::string& configured) {
  if (!configured.empty()) {
    if (!std::filesystem::path(configured).is_absolute()) {
      throw std::runtime_error("Video directory must be an absolute path");
    }
    return configured;
  }
  const std::filesystem::path videos = platform::GetUserVideosFolder();
  if (videos.empty()) throw std::runtime_error("Cannot locate Videos folder");
  return (videos / "Tarnwick").string();
}

VideoCaptureFile::VideoCaptureFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
  // Asked of the descriptor and not of the path, so the identity belongs to the file that was
  // opened.
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

VideoCaptureFile::~VideoCaptureFile() { close(); }

VideoCaptureFile::VideoCaptureFile(VideoCaptureFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), device_(other.device_),
      inode_(other.inode_) {
  // A moved-from string has no guaranteed content; clearing it makes empty() true and remove()
  // harmless on the old object.
  other.path_.clear();
}

VideoCaptureFile& VideoCaptureFile::operator=(VideoCaptureFile&& other) noexcept {
  if (this != &other) {
    // The file held until now is only closed, not deleted.
    close();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

void VideoCaptureFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool VideoCaptureFile::remove() {
  close();
  if (path_.empty()) return true;
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link put there is compared as a link and not as
  // its target. A name that is already gone counts as removed.
  if (::lstat(path_.c_str(), &st) != 0) return errno == ENOENT;
  if (st.st_dev != device_ || st.st_ino != inode_) return true;
  return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
}

VideoCaptureFile MakeUniqueVideoCapturePath(const VideoCaptureSettings& settings, const VideoClock& clock) {
  const std::filesystem::path folder = ResolveVideoCaptureDirectory(settings.directory);
  if (std::error_code ec; !CreateFolders(folder, ec)) {
    throw std::filesystem::filesystem_error("Cannot create video folder", folder, ec);
  }
  const LocalTimeMs t = clock.localNow();
  // Fixed-width, zero-padded fields from year down to millisecond make names sort by time.
  char stem[64];
  std::snprintf(stem, sizeof stem, "Tarnwick_%04u%02u%02u_%02u%02u%02u_%03u", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  for (unsigned n = 0; n <= 99; ++n) {
    std::string name = stem;
    if (n > 0) {  // appended piece by piece: "_" + a temporary string makes GCC 12 warn falsely
      name += '_';
      name += std::to_string(n);
    }
    name += ".mp4";
    const std::string path = (folder / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      platform::ApplyUserFileMode(fd, 0666);
      return VideoCaptureFile(path, fd);
    }
    // Only a taken name is worth another number. Errors such as missing permission or a full disk
    // would meet the next name too, so they end the search at once.
    if (errno != EEXIST) {
      throw std::filesystem::filesystem_error("Cannot create video file", path,
                                              std::error_code(errno, std::generic_category()));
    }
  }
  throw std::runtime_error("Cannot create unique MP4 filename");
}

}  // namespace tw
