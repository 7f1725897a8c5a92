#pragma once
// The save orchestration: refusals, the preflight, the barrier with its early release, the
// writer, the background writer of a manual save, retirement and the recovery clean-up.
#include <memory>
#include <string>

#include "session/song/pending_project_save.h"

namespace tw {

class Song;

// The body of Song::save_project_consistent (installed through the project file access).
// True when the project was written or its write queued. UI thread (any thread works, with
// the whole write inside the barrier).
bool SaveProjectConsistent(Song& song, const std::string& path);

// The background writer's body: below-normal priority (nice 10), WritePendingProjectSave_,
// then `succeeded` and `done`. Never touches the Song.
void RunPendingProjectSaveWorker_(std::shared_ptr<PendingProjectSave> save);

// Writes the native states, VST3 states, audio assets and the staged JSON (fsynced), in that
// order, stopping at the first failure. Never renames.
bool WritePendingProjectSave_(PendingProjectSave& save);

// Deletes the crash-recovery storage after a manual save.
void ClearProjectRecoveryStorageAfterManualSave_();

}  // namespace tw
