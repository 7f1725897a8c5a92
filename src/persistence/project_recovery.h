#pragma once
// Crash-recovery checkpoints of the open project: the "Recovery" folder beside the preferences
// file with "manifest.json" and the slots "slot_a" and "slot_b". Checkpoints are not written
// yet; start-up and shutdown already keep the storage clean.
#include <functional>
#include <string>

namespace tw {

class Song;

// Offers a usable checkpoint to the user and loads it into song; true when a checkpoint's
// session was loaded. No checkpoint is written yet, so this finds none. UI thread.
bool TryRecoverStartupProject(Song* song, bool spanish, void* owner);

// Removes the recovery slots and the manifest and logs "[DIAG] ProjectRecoveryCleared
// reason=<reason> entries=<count>". UI thread.
void ClearProjectRecoveryStorage(const std::string& reason);

// The recovery tick (every 2000 ms on the UI thread): returns at once when the application is
// gone or shutting down, else schedules the next tick through scheduleNext. UI thread.
void RunProjectRecoveryTick(bool appGoneOrShuttingDown, const std::function<void()>& scheduleNext);

}  // namespace tw
