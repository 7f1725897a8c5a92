// The project writer's part of a manual save: the document of the session, written by a worker
// into a staging file, and the commit that replaces the project file only once it is complete.
#include "persistence/project_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/runtime/log.h"
#include "persistence/project_recovery.h"
#include "session/song.h"
#include "session/track.h"

namespace tw {

namespace {
bool FsyncFolderOf(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

bool WriteStagedProjectFile(const std::string& stagingPath, const std::string& text) {
  const int fd = ::open(stagingPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=staging_open_failed path=" << stagingPath
                 << " error=" << std::strerror(errno) << '\n';
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(stagingPath, ec);
  }
  return ok;
}

bool CommitStagedProjectFile(const std::string& stagingPath, const std::string& finalPath) {
  if (::rename(stagingPath.c_str(), finalPath.c_str()) != 0) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=commit_rename_failed path=" << finalPath
                 << " error=" << std::strerror(errno) << '\n';
    return false;
  }
  if (!FsyncFolderOf(finalPath)) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveWarning code=folder_sync_failed path=" << finalPath << '\n';
  }
  return true;
}

void ClearProjectRecoveryStorageAfterManualSave_() { ClearProjectRecoveryStorage("manual_save"); }

bool SaveProjectConsistent(Song& song, const std::string& path) {
  if (path.empty()) return false;
  if (song.projectSaveWorker.joinable()) song.projectSaveWorker.join();
  auto save = std::make_shared<PendingProjectSave>();
  save->sessionGeneration = song.projectSessionGeneration.load();
  save->editRevision = song.editRevision.load();
  save->projectPathAtStart = song.projectPath;
  save->finalPath = path;
  save->stagingPath = path + ".saving";
  save->assetNameStem = std::filesystem::path(path).stem().string();
  {
    std::lock_guard<std::recursive_mutex> lock(song.structureMutex);
    nlohmann::json doc;
    doc["TotalScenes"] = song.sceneCount;
    doc["SceneNames"] = song.SceneNames;
    doc["currentScene"] = song.currentScene;
    nlohmann::json list = nlohmann::json::array();
    for (Track* t : song.tracks) {
      if (!t) continue;
      list.push_back({{"Id", t->id}, {"Type", t->type.load()}, {"Name", t->get_name()}, {"QuantizeMode", t->quantizeMode}});
    }
    doc["Tracks"] = list;
    save->document = doc.dump(2) + "\n";
  }
  song.pendingManualSave = save;
  song.projectSaveWorker = std::jthread([save] {
    save->writeSucceeded = WriteStagedProjectFile(save->stagingPath, save->document);
    save->finished.store(true, std::memory_order_release);
  });
  return true;
}

}  // namespace tw
