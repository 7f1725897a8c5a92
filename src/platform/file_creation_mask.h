#pragma once
// The process's file-creation mask. The program runs with a private mask (077), set at start-up
// before any other thread or child exists, so that every file and folder it and its web view's
// processes create is this user's alone from the first start, whatever the user's own mask
// lets others have. What the program makes for the user elsewhere (a project, a recording, an
// export) gets the mode the user's own mask gives it, as any other program's would: the
// creators apply it after the create (ApplyUserFileMode, ApplyUserFolderMode), and a child
// that works for the user (the desktop's handler of a file) starts with the user's mask.
#include <sys/types.h>

namespace tw::platform {

// Sets the private mask and remembers the one it replaced as the user's. Once, at start-up,
// before any other thread runs: the mask is one value for the whole process.
void UsePrivateFileCreationMask();

// The user's mask while the private one is in use; else -1 (in programs that never set it, such
// as the tests, the process's mask is the user's own). Async-signal-safe: a child may read it
// between fork and exec. Any thread.
int UserFileCreationMask();

// Gives the file open at `fd`, just created with `mode`, the mode the user's mask leaves of
// it, where the private mask took more; nothing while the private mask is not in use (the
// create already applied the user's mask). Any thread.
void ApplyUserFileMode(int fd, mode_t mode);

// The same for a folder just created at `path` with mode 0777 (the mode mkdir is usually
// given). A link there is not followed. Any thread.
void ApplyUserFolderMode(const char* path);

// Uses the private mask for its lifetime, then gives the process the mask it had (tests).
class ScopedPrivateFileCreationMask {
 public:
  ScopedPrivateFileCreationMask();
  ~ScopedPrivateFileCreationMask();
  ScopedPrivateFileCreationMask(const ScopedPrivateFileCreationMask&) = delete;
  ScopedPrivateFileCreationMask& operator=(const ScopedPrivateFileCreationMask&) = delete;
};

}  // namespace tw::platform
