#pragma once
// Where recordings go and how a new recording's file is made.
#include <sys/types.h>

#include <string>

#include "video/video_capture_settings.h"
#include "video/video_clock.h"

namespace tw {

// The recording folder for a configured folder: a non-empty one must be absolute and is
// returned unchanged (else std::runtime_error "Video directory must be an absolute path"); an
// empty one gives the user's Videos folder joined with "Tarnwick" ("Cannot locate Videos
// folder" when there is none). Any thread.
std::string ResolveVideoCaptureDirectory(const std::string& configured);

// A recording's file, created by this process and held open. The descriptor is owned.
class VideoCaptureFile {
 public:
  VideoCaptureFile() = default;
  VideoCaptureFile(std::string path, int fd);
  ~VideoCaptureFile();
  VideoCaptureFile(VideoCaptureFile&& other) noexcept;
  VideoCaptureFile& operator=(VideoCaptureFile&& other) noexcept;
  VideoCaptureFile(const VideoCaptureFile&) = delete;
  VideoCaptureFile& operator=(const VideoCaptureFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  bool empty() const { return path_.empty(); }
  // Deletes the file this object created, and only it: when the name now leads to anything
  // else (or to nothing) that is left alone and counts as deleted. False when the name could
  // not be examined or unlinked. Closes the descriptor first.
  bool remove();
  void close();

 private:
  std::string path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Makes the file of a new recording: resolves and creates the folder (missing parents too),
// then creates "Tarnwick_%04u%02u%02u_%02u%02u%02u_%03u.mp4" from the local time, or the same
// name with "_1" to "_99" before the extension when taken. Each name is created with O_EXCL and
// O_NOFOLLOW, so whatever already lies at a name (a planted link included) is skipped and never
// opened. Throws std::runtime_error ("Cannot create unique MP4 filename" when all 100 are
// taken) or std::filesystem::filesystem_error. Any thread.
VideoCaptureFile MakeUniqueVideoCapturePath(const VideoCaptureSettings& settings, const VideoClock& clock);

}  // namespace tw
