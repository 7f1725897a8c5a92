#pragma once
// Temporary plug-in state files: a plug-in copy hands one to the load queue, a track duplicate
// writes and reads its own while it makes the copy's plug-ins; and the rule that decides which
// state files a restore may read. Core thread, unless a function says otherwise.
#include <cstdint>
#include <string>

namespace tw {

class Song;

// Deletes `path` when `remove` is set and the path is not empty; a failure is logged at VERBOSE
// when diagnostic logging is at level 3 and otherwise ignored. Any thread.
void CleanupPendingPluginSnapshotFile_(int32_t trackId, int32_t slot, const std::string& path, bool remove);

// Reserves a fresh, empty state file "<stem>_<wall-clock microseconds>_<n>.fxb" (n a process-wide
// counter) in the folder `folderName` of the private temporary folder: the folder must be a real
// folder of this user, and the file is created exclusively with mode 0600 and never through a
// link. Returns its UTF-8 path, or the empty string when the folder or file cannot be made.
std::string ReservePrivateSnapshotFile(const char* folderName, const std::string& stem);

// Reserves a fresh, empty state file for a plug-in copy in the private temporary folder
// ("MovePluginSnapshots" below it), created exclusively with mode 0600 and never through a
// link. Returns its UTF-8 path, or the empty string when the folder or file cannot be made.
std::string MovePluginSnapshots(int32_t fromTrackId, int32_t fromSlot, int32_t toTrackId, int32_t toSlot);

// Whether a restore may read the state file `path`: its canonical form must lie inside the
// song's project folder, the private temporary folder or the recovery folder beside the
// preferences file (joined paths with "../" or links that lead elsewhere are refused).
bool PluginSnapshotPathAllowed(const Song* song, const std::string& path);

}  // namespace tw
