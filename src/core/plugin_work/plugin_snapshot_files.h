#pragma once
// Temporary plug-in state files handed from a copy or a track duplicate to the load queue, and
// the rule that decides which state files a restore may read. Core thread, unless a function
// says otherwise.
#include <cstdint>
#include <string>

namespace tw {

class Song;

// Deletes `path` when `remove` is set and the path is not empty; a failure is logged at VERBOSE
// when diagnostic logging is at level 3 and otherwise ignored. A file whose posted write has not
// finished is left to that write, which deletes it when it is done.
void CleanupPendingPluginSnapshotFile_(int32_t trackId, int32_t slot, const std::string& path, bool remove);

// Hands the write of `bytes` into the reserved state file `path` to the UI thread, so that the
// write and its syncs never hold up the core thread's rendering: the file is replaced as the
// plug-ins' own saves do (a synced new file renamed over it). Until the write has finished,
// SnapshotFileWritePending(path) is true. A write that fails, or that is dropped unrun, deletes
// the reserved file, so a load then finds no state file and loads the plug-in without it.
void PostSnapshotFileWrite(const std::string& path, std::string bytes);

// True while a write PostSnapshotFileWrite handed over for `path` has not finished. Any thread.
bool SnapshotFileWritePending(const std::string& path);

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
