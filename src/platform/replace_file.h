#pragma once
// Replacing a file as one step, the stand-in for a replace-existing, write-through file move:
// the bytes go to a new temporary file in the target's folder (created O_EXCL|O_NOFOLLOW, so
// nothing is written through a link), which is fsynced, renamed over the target, and then the
// folder is fsynced. After a crash the target holds the old or the new bytes, never a mix.
// Every step goes through the FileSystem seam (platform/file_system.h). Any thread.
#include <string>

#include "platform/file_system.h"

namespace tw::platform {

// The modes new files get (less the user's file-creation mask): kPrivateFileMode for files
// that are this user's alone (settings, and whatever lies in the program's own folders),
// kSharedFileMode otherwise.
constexpr int kSharedFileMode = 0644;
constexpr int kPrivateFileMode = 0600;

// Creates `path` (O_EXCL|O_NOFOLLOW, with `mode`), writes `bytes`, fsyncs and closes it. On a
// failure after the create the partial file is unlinked. Returns 0 or the errno of the step
// that failed.
int WriteNewFileDurably(FileSystem& fs, const std::string& path, const std::string& bytes,
                        int mode = kSharedFileMode);

// Renames `from` over `to`, then fsyncs the folder of `to`. Returns 0 once the rename happened
// (the replacement stands even when the folder sync fails; that errno goes to
// `*folderSyncError` when given), else the rename's errno.
int CommitFileReplace(FileSystem& fs, const std::string& from, const std::string& to, int* folderSyncError = nullptr);

// The whole replacement through the temporary file `temp`: a leftover file at `temp` (a
// fixed-name temporary of an earlier, interrupted write) is unlinked first when
// `unlinkLeftover`; then WriteNewFileDurably (with `mode`) and CommitFileReplace. On any
// failure `temp` is unlinked and the target is untouched. Returns 0 or the errno of the failed
// step.
int ReplaceFileThroughTemp(FileSystem& fs, const std::string& target, const std::string& temp,
                           const std::string& bytes, bool unlinkLeftover, int mode = kSharedFileMode);

// Deletes an earlier save's file: unlinks `path` unless its folder is a symbolic link (a linked
// folder would make the unlink reach outside the project). Returns 0, ELOOP for a linked folder,
// or the unlink's errno.
int RetireFile(FileSystem& fs, const std::string& path);

enum class ReplaceFileResult {
  kOk,
  kOpenFailed,   // the temporary file could not be created (missing folder, no permission)
  kWriteFailed,  // writing, syncing or renaming failed; the temporary file was removed
};

// ReplaceFileThroughTemp on CurrentFileSystem() with the fixed temporary name target + ".tmp";
// the new file gets `mode` (less the user's file-creation mask).
ReplaceFileResult ReplaceFileContents(const std::string& target, const std::string& bytes,
                                      int mode = kSharedFileMode);

}  // namespace tw::platform
