// The save orchestration around the project writer: refusals, preflight, the barrier with its
// early release, the writer, the background writer of a manual save and its completion on the UI
// thread, retirement of the previous save's assets and the recovery clean-up. The Song's save
// methods (session/song/song_project_save.cpp) keep only their UI-thread rules and call these.
#include "persistence/project_save.h"

#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "runtime/log_as.h"
#include "runtime/paths.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "persistence/project_assets.h"
#include "persistence/project_recovery.h"
#include "persistence/project_save_barrier.h"
#include "platform/file_system.h"
#include "platform/replace_file.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

// The background writer runs below normal priority (THREAD_PRIORITY_BELOW_NORMAL).
constexpr int kWorkerNice = 10;

bool CorePluginLoadsPending(CoreThread* core) { return core && core->pendingPluginLoadCount.load() > 0; }

std::string AssetsDirOf(const std::string& projectPath) {
  return JoinPath(std::filesystem::path(projectPath).parent_path(), "audio");
}

void DeleteCreatedFiles(const PendingProjectSave& save) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  for (const std::string& file : save.createdFiles) fs.unlink(file);
}

// Completes a finished asynchronous save: renames the staged file onto the project when the
// worker succeeded and the save is still current, applies the new paths and the saved state;
// a failed or stale save deletes every file it created. Returns {success, current}.
std::pair<bool, bool> CompletePendingSave(Song& song, PendingProjectSave& save, bool requireEngineSong) {
  bool current = song.projectSessionGeneration.load() == save.sessionGeneration &&
                 song.projectPath == save.previousProjectPath;
  if (requireEngineSong) {
    std::shared_ptr<Song> engineSong = std::static_pointer_cast<Song>(AudioServer::instance()->getSong());
    current = current && engineSong.get() == &song;
  }
  if (!current || !save.succeeded) {
    DeleteCreatedFiles(save);
    return {false, current};
  }
  platform::FileSystem& fs = platform::CurrentFileSystem();
  const int renameError = platform::CommitFileReplace(fs, save.stagedPath, save.finalPath);
  if (renameError != 0) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=json_commit_failed path=" << save.finalPath
                 << " winError=" << renameError << '\n';
    DeleteCreatedFiles(save);
    return {false, true};
  }
  save.committed = true;
  song.update_project_paths(save.finalPath.c_str());
  const uint64_t generation = save.dirtyGeneration;
  const bool unchanged = song.editRevision.load() == generation;
  if (unchanged) {
    std::lock_guard lock(song.structureMutex);
    for (AudioClip* clip : song.clipPool) {
      if (!clip) continue;
      const std::string name = std::to_string(clip->id) + "_tw_" + save.token + ".wav";
      if (save.newAssetNames.count(name) != 0) clip->set_file_path(JoinPath(song.assetsDir, name).c_str());
    }
  }
  song.savedRevision = generation;
  song.dirty.store(song.editRevision.load() != song.savedRevision);
  auto retire = [&fs](const std::string& file) {
    const int error = platform::RetireFile(fs, file);
    if (error != 0 && error != ENOENT) {
      TW_LOG(1, 1) << "[DIAG] ProjectSaveRetiredAssetCleanupWarning path=" << file << " error=" << std::strerror(error)
                   << '\n';
    }
  };
  if (unchanged && save.sameFile) {
    for (const std::string& file : save.previousAssets) {
      const std::string name = std::filesystem::path(file).filename().string();
      if (save.newAssetNames.count(name) != 0 || save.keptNames.count(name) != 0) continue;
      retire(file);
    }
  }
  // No clip of the session names them, whether or not it changed during the save.
  for (const std::string& file : save.strayAssets) retire(file);
  if (!song.dirty.load()) ClearProjectRecoveryStorageAfterManualSave_();
  if (save.stateWarning) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveWarning code=massive_x_state_not_captured path=" << save.finalPath << '\n';
    InfoMessage info{-1, 0,
                     "Massive X: current plugin parameters were NOT saved. Save a preset inside Massive X "
                     "separately."};
    PublishInfoMessage(info);
  }
  if (!save.leftOutStatesWarning.empty()) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveWarning code=plugin_states_left_out path=" << save.finalPath << '\n';
    InfoMessage info{-1, 0, save.leftOutStatesWarning};
    PublishInfoMessage(info);
  }
  return {true, true};
}

void LogAsyncCompletion(const PendingProjectSave& save, bool success, bool current) {
  if (save.succeeded) {
    if (!save.nativeStateWrites.empty()) {
      TW_LOG(1, 1) << "[DIAG] ProjectSaveNativeStateFiles count=" << save.nativeStateWrites.size()
                   << " writtenAfterAudioResume=1 worker=1\n";
    }
    if (!save.vst3StateWrites.empty()) {
      TW_LOG(1, 1) << "[DIAG] ProjectSaveVst3StateFiles count=" << save.vst3StateWrites.size()
                   << " writtenAfterAudioResume=1 worker=1\n";
    }
  }
  TW_LOG(1, 1) << "[DIAG] ProjectSaveAsyncComplete success=" << (success ? 1 : 0) << " sessionCurrent=" << (current ? 1 : 0)
               << " path=" << save.finalPath << '\n';
}

}  // namespace

void ClearProjectRecoveryStorageAfterManualSave_() { ClearProjectRecoveryStorage("manual_save"); }

bool WritePendingProjectSave_(PendingProjectSave& save) {
  for (const PendingStateFile& f : save.nativeStateWrites) {
    if (!WriteStateFile(f)) return false;
  }
  for (const PendingStateFile& f : save.vst3StateWrites) {
    if (!WriteStateFile(f)) return false;
  }
  for (const PendingAudioWrite& w : save.audioAssetWrites) {
    if (!WriteClipAsset(w.record, w.path)) return false;
  }
  platform::FileSystem& fs = platform::CurrentFileSystem();
  // Asset names must be durable before the poll's rename can make the document name them.
  if (save.createdFiles.size() > 1 && fs.fsyncFolder(AssetsDirOf(save.finalPath)) != 0) return false;
  return platform::WriteNewFileDurably(fs, save.stagedPath, save.jsonText, NewFileModeFor(save.stagedPath)) == 0;
}

void RunPendingProjectSaveWorker_(std::shared_ptr<PendingProjectSave> save) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWorkerNice);
  bool ok = false;
  try {
    ok = WritePendingProjectSave_(*save);
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveWorkerError message=" << CurrentExceptionMessage() << '\n';
    ok = false;
  }
  save->succeeded = ok;
  save->done.store(true, std::memory_order_release);
}

namespace {

// The save's lines carry its name, from whichever of its steps they come.
constexpr const char* kSaveLog = "SaveProjectConsistent";

// Makes the assets folder beside `path` and, when the save goes over the open project's own
// file, lists the assets that project references (they stay unless the save retires them).
std::vector<std::string> PrepareAssetsFolder(const std::string& path, const std::string& previousPath,
                                             const nlohmann::json& previousProject) {
  std::vector<std::string> previousAssets;
  if (path.empty()) return previousAssets;
  const std::string assetsDir = AssetsDirOf(path);
  std::error_code ec;
  std::filesystem::create_directories(assetsDir, ec);
  if (ec) {
    TW_LOG_AS(kSaveLog, 1, 1) << "[DIAG] ProjectSavePreflightWarning code=assets_dir_prepare_failed path=" << assetsDir
                              << " error=" << ec.message() << '\n';
  }
  std::error_code eq;
  if (!previousPath.empty() && std::filesystem::equivalent(previousPath, path, eq) && !eq) {
    previousAssets = CollectReferencedProjectAssets(previousProject, assetsDir);
  }
  return previousAssets;
}

// Hands a manual save's remaining writes to the background writer; false (and the files the
// record created removed) when the thread cannot be started.
bool StartPendingSaveWriter(Song& song, const std::shared_ptr<PendingProjectSave>& record) {
  try {
    std::jthread worker([record] { RunPendingProjectSaveWorker_(record); });
    song.pendingManualSave = record;
    song.projectSaveWorker = std::move(worker);
    TW_LOG_AS(kSaveLog, 1, 1) << "[DIAG] ProjectSaveAsyncQueued nativeStates=" << record->nativeStateWrites.size()
                              << " audioAssets=" << record->audioAssetWrites.size()
                              << " vst3States=" << record->vst3StateWrites.size()
                              << " streamRunning=" << (AudioServer::isStreamActive() ? 1 : 0) << '\n';
    return true;
  } catch (const std::system_error&) {
    // The record's files were never written; nothing to delete but what it created.
    platform::FileSystem& fs = platform::CurrentFileSystem();
    for (const std::string& f : record->createdFiles) fs.unlink(f);
    return false;
  }
}

// After a save written in full: the assets it no longer references are retired, and the
// recovery copy goes when nothing was edited meanwhile.
void FinishWrittenSave(Song& song, const std::vector<std::string>& retiredAssets) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  for (const std::string& file : retiredAssets) {
    const int error = platform::RetireFile(fs, file);
    if (error != 0 && error != ENOENT) {
      TW_LOG_AS(kSaveLog, 1, 1) << "[DIAG] ProjectSaveRetiredAssetCleanupWarning path=" << file
                                << " error=" << std::strerror(error) << '\n';
    }
  }
  if (song.recoverySaveInProgress.load() == 0 && song.editRevision.load() == song.savedRevision) {
    ClearProjectRecoveryStorageAfterManualSave_();
  }
}

}  // namespace

bool SaveProjectConsistent(Song& song, const std::string& pathArg) {
  std::string path = pathArg;
  if (song.pendingManualSave) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=async_save_in_progress\n";
    return false;
  }
  CoreThread* core = dynamic_cast<CoreThread*>(GetRuntimeCoreThread());
  if (CorePluginLoadsPending(core)) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=pending_plugin_loads path=" << path << '\n';
    return false;
  }

  const Clock::time_point preflightStart = Clock::now();
  const std::string previousPath = song.projectPath;
  const nlohmann::json previousProject = ReadProjectJsonFile(previousPath);
  const std::vector<std::string> previousAssets = PrepareAssetsFolder(path, previousPath, previousProject);
  const Clock::time_point barrierStart = Clock::now();
  const int64_t preflightUs = MicrosBetween(preflightStart, barrierStart);

  ProjectSaveTiming timing;
  ScopedProjectSaveBarrier barrier(&song, &timing);
  if (song.projectPath != previousPath) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=session_path_changed_during_preflight\n";
    barrier.release();
    return false;
  }
  if (!barrier.quiescent() || CorePluginLoadsPending(core)) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=core_not_quiescent_or_plugin_pending\n";
    barrier.release();
    return false;
  }

  const Clock::time_point writeStart = Clock::now();
  const bool earlyAllowed =
      IsUiThread() && barrier.coreQuiesced() && barrier.softMuted() && song.recoverySaveInProgress.load() == 0;
  std::function<void()> earlyRelease;
  if (earlyAllowed) {
    earlyRelease = [&barrier, &timing] {
      barrier.release();
      timing.resumedBeforeDiskWrite = true;
    };
  }
  std::shared_ptr<PendingProjectSave> record;
  std::shared_ptr<PendingProjectSave>* slot = earlyAllowed && song.asyncSaveRequested.load() != 0 ? &record : nullptr;
  std::vector<std::string> retiredAssets;
  const bool result = song.save_project(std::move(path), retiredAssets, previousProject, previousAssets, earlyRelease, slot);
  timing.serializeAndWriteUs = MicrosBetween(writeStart, Clock::now());
  barrier.release();

  bool queued = false;
  bool ok = result;
  if (record) {
    queued = StartPendingSaveWriter(song, record);
    ok = ok && queued;
  }
  const Clock::time_point writerEnd = Clock::now();
  if (result && !queued && !record) FinishWrittenSave(song, retiredAssets);
  const Clock::time_point end = Clock::now();
  const bool early = timing.resumedBeforeDiskWrite;
  TW_LOG(1, 1) << "[DIAG] ProjectSaveTiming success=" << (result && !queued && !record ? 1 : 0)
               << " asyncQueued=" << (queued ? 1 : 0) << " preflightUs=" << preflightUs
               << " protectedUs=" << MicrosBetween(barrierStart, timing.releasedAt)
               << " resumedBeforeDiskWrite=" << (early ? 1 : 0)
               << " postResumeWriteUs=" << (early ? MicrosBetween(timing.releasedAt, writerEnd) : 0)
               << " stopUs=" << timing.stopUs << " softMutedStream=" << timing.softMutedStream
               << " coreParkUs=" << timing.coreParkUs << " serializeAndWriteUs=" << timing.serializeAndWriteUs
               << " streamStoppedUs=" << timing.streamStoppedUs << " restartUs=" << timing.restartUs
               << " restartConfirmed=" << timing.restartConfirmed
               << " cleanupUs=" << MicrosBetween(timing.releasedAt, end) << '\n';
  return ok;
}

bool PollManualProjectSave(Song& song, bool& success) {
  std::shared_ptr<PendingProjectSave> save = song.pendingManualSave;
  success = true;
  if (!save) return true;
  if (!save->done.load(std::memory_order_acquire)) {
    success = false;
    return false;
  }
  if (song.projectSaveWorker.joinable()) song.projectSaveWorker.join();
  const auto [committed, current] = CompletePendingSave(song, *save, true);
  LogAsyncCompletion(*save, committed, current);
  song.pendingManualSave.reset();
  success = committed;
  return true;
}

void FinishPendingProjectSave(Song& song) {
  // A save queued just before quitting is written to the end and committed, so that "save,
  // then quit" never loses the save.
  if (song.projectSaveWorker.joinable()) song.projectSaveWorker.join();
  std::shared_ptr<PendingProjectSave> save = std::move(song.pendingManualSave);
  if (!save) return;
  const auto [committed, current] = CompletePendingSave(song, *save, false);
  LogAsyncCompletion(*save, committed, current);
}

}  // namespace tw
