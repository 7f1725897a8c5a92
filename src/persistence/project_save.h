#pragma once
// The steps of a project save, whoever asks for it: refusals, the preflight, the barrier with its
// early release, the writer, the background writer thread of a manual save and the completion of
// that save on the UI thread, retirement and the recovery clean-up. The Song's save methods only
// forward here through the project file access.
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

// The body of Song::poll_manual_project_save_async past its UI-thread check: without a queued
// save, true with `success` true; while the writer thread writes, false with `success` false;
// once it is done, joins it, commits the save when it succeeded and is still current (the
// engine's Song, the session generation and the project path unchanged), logs, empties the slot
// and returns true with `success` saying whether it was committed. UI thread.
bool PollManualProjectSave(Song& song, bool& success);

// The body of Song::finish_pending_project_save: joins the writer thread and, when a save was
// queued, commits it as the poll does (without asking for the engine's Song), then empties the
// slot. Teardown and shutdown, UI thread.
void FinishPendingProjectSave(Song& song);

}  // namespace tw
