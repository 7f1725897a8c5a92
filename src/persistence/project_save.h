#pragma once
// Writing project files: the Song's capture for a manual save, and the crash-safe commit of the
// staged project file.
#include <string>

#include "session/pending_project_save.h"

namespace tw {

class Song;

// Captures the song's project for a manual save to path and starts the worker that writes the
// staging file (the Song's pendingManualSave). False for an empty path. UI thread.
bool SaveProjectConsistent(Song& song, const std::string& path);

// Writes `text` to `stagingPath` (created with mode 0600, never through a link) and flushes it
// to the disk. False on any failure (the staging file is then removed). Worker thread.
bool WriteStagedProjectFile(const std::string& stagingPath, const std::string& text);

// Renames the staged file onto `finalPath` and flushes the folder, so that after a crash either
// the old or the new project is there, complete. False when the rename fails. UI thread.
bool CommitStagedProjectFile(const std::string& stagingPath, const std::string& finalPath);

// Deletes the crash-recovery storage after a manual save. UI thread.
void ClearProjectRecoveryStorageAfterManualSave_();

}  // namespace tw
