#pragma once
// What every project save shares: the scoped switch of the Song's project paths with the list
// of files the save creates, and the staged write of the project text.
#include <string>
#include <vector>

namespace tw {

class Song;

// Remembers the Song's six project path fields at construction. Ending uncommitted deletes every
// created file, puts the paths back and (unless silent) logs
// "[DIAG] ProjectSavePathRollback restoredPreviousPath=". Thread of the save.
class ScopedProjectPathUpdate {
 public:
  explicit ScopedProjectPathUpdate(Song& song);
  ~ScopedProjectPathUpdate();
  ScopedProjectPathUpdate(const ScopedProjectPathUpdate&) = delete;
  ScopedProjectPathUpdate& operator=(const ScopedProjectPathUpdate&) = delete;

  // Puts the remembered paths back on the Song; only the first call acts.
  void rollback();

  const std::string& previousProjectPath() const { return projectPath_; }

  bool committed = false;
  bool silent = false;
  std::vector<std::string> createdFiles;

 private:
  Song& song_;
  std::string projectPath_;
  std::string projectDir_;
  std::string projectFileName_;
  std::string songName_;
  std::string assetsDir_;
  std::string assetsFolderName_;
  bool rolledBack_ = false;
};

// Writes `text` unchanged (LF line ends) to `tempPath` (created O_EXCL|O_NOFOLLOW and fsynced),
// renames it over `path` and fsyncs the folder. Logs "json_write_open_failed" or
// "json_commit_failed ... winError=<errno>"; the temporary file is the caller's to delete (it is
// among the created files). Thread of the save.
bool WriteStagedProjectJson_(const std::string& text, const std::string& path, const std::string& tempPath);

}  // namespace tw
