/*
 * Replaces a file by writing a temporary one, syncing and closing it, and renaming it over the
 * target, so the old contents stay until the new ones are complete. Every file operation but one
 * folder check goes through a FileSystem, and errors travel as positive errno values with 0 for
 * success.
 */
#include "platform/replace_file.h"

#include <cerrno>
#include <filesystem>

namespace tw::platform {
namespace {

std::string FolderOf(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare "a.txt" has an empty parent and gives ".", while "/x/a.txt" gives "/x".
  return folder.empty() ? std::string(".") : folder.string();
}

}  // namespace

int WriteNewFileDurably(FileSystem& fs, const std::string& path, const std::string& bytes, int mode) {
  const int fd = fs.createExclusive(path, mode);
  // The descriptor call reports failure as a negative errno; the sign is turned here.
  if (fd < 0) return -fd;
  int error = fs.writeAll(fd, bytes.data(), bytes.size());
  if (error == 0) error = fs.fsync(fd);
  // Closed after a failed write too, and the earliest error is the one kept.
  const int closeError = fs.close(fd);
  if (error == 0) error = closeError;
  if (error != 0) fs.unlink(path);
  return error;
}

int CommitFileReplace(FileSystem& fs, const std::string& from, const std::string& to, int* folderSyncError) {
  const int error = fs.rename(from, to);
  if (error != 0) return error;
  // The rename has already happened, so a sync error is handed out separately; returning it would
  // make callers treat a replaced target as unchanged.
  const int syncError = fs.fsyncFolder(FolderOf(to));
  if (folderSyncError) *folderSyncError = syncError;
  return 0;
}

int ReplaceFileThroughTemp(FileSystem& fs, const std::string& target, const std::string& temp,
                           const std::string& bytes, bool unlinkLeftover, int mode) {
  if (unlinkLeftover) {
    const int error = fs.unlink(temp);
    // ENOENT just means there was no leftover; other errors end the call before the target is
    // touched.
    if (error != 0 && error != ENOENT) return error;
  }
  int error = WriteNewFileDurably(fs, temp, bytes, mode);
  if (error != 0) return error;
  error = CommitFileReplace(fs, temp, target);
  if (error != 0) fs.unlink(temp);
  return error;
}

int RetireFile(FileSystem& fs, const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the folder entry itself, so a link there is seen and refused with
  // ELOOP.
  const auto status = std::filesystem::symlink_status(FolderOf(path), ec);
  if (ec) return ec.value();
  if (std::filesystem::is_symlink(status)) return ELOOP;
  return fs.unlink(path);
}

ReplaceFileResult ReplaceFileContents(const std::string& target, const std::string& bytes, int mode) {
  FileSystem& fs = CurrentFileSystem();
  const std::string temp = target + ".tmp";
  const int leftover = fs.unlink(temp);
  if (leftover != 0 && leftover != ENOENT) return ReplaceFileResult::kOpenFailed;
  const int fd = fs.createExclusive(temp, mode);
  if (fd < 0) return ReplaceFileResult::kOpenFailed;
  int error = fs.writeAll(fd, bytes.data(), bytes.size());
  if (error == 0) error = fs.fsync(fd);
  const int closeError = fs.close(fd);
  if (error == 0) error = closeError;
  if (error == 0) error = CommitFileReplace(fs, temp, target);
  // From here the temporary file exists, so a failure removes it and counts as a write failure, a
  // failed rename included.
  if (error != 0) {
    fs.unlink(temp);
    return ReplaceFileResult::kWriteFailed;
  }
  return ReplaceFileResult::kOk;
}

}  // namespace tw::platform
