// Song: the recovery checkpoint's save, which must leave the session exactly as it was.
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/output_block_wake.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"

namespace tw {

bool Song::save_recovery_checkpoint_consistent(std::string path) {
  if (path.empty()) return false;
  if (transportRunning.load() || is_any_track_recording() || (master && master->recording.load())) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryCheckpointSkipped reason=transport_or_recording_active\n";
    return false;
  }
  const std::string paths[6] = {projectPath, projectDir, projectFileName, SongName, assetsDir, assetsFolderName};
  const uint64_t dirtyBefore = editRevision.load();
  const uint64_t savedBefore = savedRevision;
  const bool viewDirtyBefore = viewDirty.load();
  AudioServer* audio = AudioServer::instance();
  const bool streamWasActive = AudioServer::isStreamActive();
  const uint8_t engineEnabled = audio->engineEnabled.load();
  // A save points the clips at the files it wrote; a checkpoint's files are removed with its
  // slot, so every clip keeps the file it had.
  std::vector<std::pair<AudioClip*, std::string>> clipFiles;
  {
    std::lock_guard lock(structureMutex);
    for (AudioClip* clip : clipPool) {
      if (clip) clipFiles.emplace_back(clip, clip->filePath);
    }
  }

  const bool queuedBefore = pendingManualSave != nullptr;
  recoverySaveInProgress.store(1);
  bool result = false;
  try {
    result = save_project_consistent(std::move(path));
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryCheckpointError error=" << e.what() << '\n';
    result = false;
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryCheckpointError error=unknown\n";
    result = false;
  }

  // A checkpoint is written whole before it counts. A writer that queued it instead must not
  // have the poll commit it later, which would bind the session to the slot.
  if (!queuedBefore && pendingManualSave) {
    if (projectSaveWorker.joinable()) projectSaveWorker.join();
    pendingManualSave.reset();
    TW_LOG(1, 1) << "[DIAG] ProjectRecoveryCheckpointError error=save_queued\n";
    result = false;
  }
  recoverySaveInProgress.store(0);
  projectPath = paths[0];
  projectDir = paths[1];
  projectFileName = paths[2];
  SongName = paths[3];
  assetsDir = paths[4];
  assetsFolderName = paths[5];
  savedRevision = savedBefore;
  dirty.store(dirtyBefore != savedBefore || dirty.load() || editRevision.load() != savedRevision);
  viewDirty.store(viewDirtyBefore || viewDirty.load());
  {
    std::lock_guard lock(structureMutex);
    for (auto& [clip, file] : clipFiles) {
      // Only clips still in the pool: a clip removed meanwhile is not touched.
      for (AudioClip* present : clipPool) {
        if (present == clip && clip->filePath != file) clip->set_file_path(file.c_str());
      }
    }
  }
  if (streamWasActive && !AudioServer::isStreamActive()) audio->resume_engine();
  audio->engineEnabled.store(engineEnabled);
  // An idle core thread notices the engine running again at once.
  CoreIdleWake().bump();
  return result;
}

}  // namespace tw
