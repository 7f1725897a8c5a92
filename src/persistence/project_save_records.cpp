/*
 * Undoes a save that did not complete and puts project text on disk through a temporary file. The
 * path scope copies the Song's fields when it starts; unless its owner sets committed, its end
 * deletes the listed files and then restores those fields. The staged write syncs the temporary
 * file before it replaces the target.
 */
#include "persistence/project_save_records.h"

#include "runtime/log.h"
#include "platform/file_system.h"
#include "platform/replace_file.h"
#include "runtime/paths.h"
#include "session/song/song.h"

namespace tw {

ScopedProjectPathUpdate::ScopedProjectPathUpdate(Song& song)
    : song_(song),
      projectPath_(song.projectPath),
      projectDir_(song.projectDir),
      projectFileName_(song.projectFileName),
      songName_(song.SongName),
      assetsDir_(song.assetsDir),
      assetsFolderName_(song.assetsFolderName) {}

// An earlier explicit rollback() does not stop the deletion here; only committed does. Unlink
// results are ignored, so a listed file that was never created does no harm.
ScopedProjectPathUpdate::~ScopedProjectPathUpdate() {
  if (committed) return;
  platform::FileSystem& fs = platform::CurrentFileSystem();
  for (const std::string& file : createdFiles) fs.unlink(file);
  rollback();
  if (!silent) TW_LOG(1, 1) << "[DIAG] ProjectSavePathRollback restoredPreviousPath=" << projectPath_ << '\n';
}

void ScopedProjectPathUpdate::rollback() {
  if (rolledBack_) return;
  rolledBack_ = true;
  song_.projectPath = projectPath_;
  song_.projectDir = projectDir_;
  song_.projectFileName = projectFileName_;
  song_.SongName = songName_;
  song_.assetsDir = assetsDir_;
  song_.assetsFolderName = assetsFolderName_;
}

bool WriteStagedProjectJson_(const std::string& text, const std::string& path, const std::string& tempPath) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  const int fd = fs.createExclusive(tempPath, NewFileModeFor(path));
  if (fd < 0) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=json_write_open_failed path=" << path << '\n';
    return false;
  }
  int error = fs.writeAll(fd, text.data(), text.size());
  if (error == 0) error = fs.fsync(fd);
  // Closed even after a failed write so the descriptor is not leaked; a close error also stops the
  // replace, as it can report a late write failure.
  const int closeError = fs.close(fd);
  if (error != 0 || closeError != 0) return false;
  error = platform::CommitFileReplace(fs, tempPath, path);
  if (error != 0) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=json_commit_failed path=" << path << " winError=" << error << '\n';
    return false;
  }
  return true;
}

}  // namespace tw
