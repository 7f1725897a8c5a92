// The save orchestration around the project writer: refusals, preflight, the barrier with its
// early release, the writer, the background writer of a manual save, retirement of the previous
// save's assets and the recovery clean-up.
#include "persistence/project_save.h"

#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "persistence/project_assets.h"
#include "persistence/project_recovery.h"
#include "persistence/project_save_barrier.h"
#include "platform/file_system.h"
#include "platform/replace_file.h"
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
  return platform::WriteNewFileDurably(fs, save.stagedPath, save.jsonText) == 0;
}

void RunPendingProjectSaveWorker_(std::shared_ptr<PendingProjectSave> save) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWorkerNice);
  bool ok = false;
  try {
    ok = WritePendingProjectSave_(*save);
  } catch (...) {
    ok = false;
  }
  save->succeeded = ok;
  save->done.store(true, std::memory_order_release);
}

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
  std::vector<std::string> previousAssets;
  if (!path.empty()) {
    const std::string assetsDir = AssetsDirOf(path);
    std::error_code ec;
    std::filesystem::create_directories(assetsDir, ec);
    if (ec) {
      TW_LOG(1, 1) << "[DIAG] ProjectSavePreflightWarning code=assets_dir_prepare_failed path=" << assetsDir
                   << " error=" << ec.message() << '\n';
    }
    std::error_code eq;
    if (!previousPath.empty() && std::filesystem::equivalent(previousPath, path, eq) && !eq) {
      previousAssets = CollectReferencedProjectAssets(previousProject, assetsDir);
    }
  }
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
    try {
      std::jthread worker([record] { RunPendingProjectSaveWorker_(record); });
      song.pendingManualSave = record;
      song.projectSaveWorker = std::move(worker);
      queued = true;
      TW_LOG(1, 1) << "[DIAG] ProjectSaveAsyncQueued nativeStates=" << record->nativeStateWrites.size()
                   << " audioAssets=" << record->audioAssetWrites.size()
                   << " vst3States=" << record->vst3StateWrites.size()
                   << " streamRunning=" << (AudioServer::isStreamActive() ? 1 : 0) << '\n';
    } catch (const std::system_error&) {
      // The record's files were never written; nothing to delete but what it created.
      platform::FileSystem& fs = platform::CurrentFileSystem();
      for (const std::string& f : record->createdFiles) fs.unlink(f);
      ok = false;
    }
  }
  const Clock::time_point writerEnd = Clock::now();
  if (result && !queued && !record) {
    platform::FileSystem& fs = platform::CurrentFileSystem();
    for (const std::string& file : retiredAssets) {
      const int error = platform::RetireFile(fs, file);
      if (error != 0 && error != ENOENT) {
        TW_LOG(1, 1) << "[DIAG] ProjectSaveRetiredAssetCleanupWarning path=" << file
                     << " error=" << std::strerror(error) << '\n';
      }
    }
    if (song.recoverySaveInProgress.load() == 0 && song.editRevision.load() == song.savedRevision) {
      ClearProjectRecoveryStorageAfterManualSave_();
    }
  }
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

}  // namespace tw
