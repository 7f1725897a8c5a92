#pragma once
// Where per-user data, temporary files and the executable live on this system.
#include <filesystem>
#include <string>

namespace tw::platform {

// The root under which the "Tarnwick" per-user folder lies: $LOCALAPPDATA when set and not empty,
// else $XDG_DATA_HOME, else ~/.local/share. Empty when none of these can be determined.
// Any thread.
std::filesystem::path GetLocalAppDataRoot();

// The private per-user temporary folder: $XDG_RUNTIME_DIR/tarnwick when that variable is set,
// else "Temp" inside the per-user "Tarnwick" folder. Created with mode 0700 (missing parents
// too); a folder that exists but is not owned by this user, or is a symbolic link, is refused.
// Returns the empty path when no such folder can be made. Any thread.
std::filesystem::path GetPrivateTempFolder();

// The user's Videos folder: the desktop's special folder when it names one, else "Videos" in
// the home folder; empty when neither is known. Not created here. Any thread.
std::filesystem::path GetUserVideosFolder();

// The running executable's full path, read from /proc/self/exe; empty on failure. Any thread.
std::filesystem::path GetExecutablePath();

}  // namespace tw::platform
