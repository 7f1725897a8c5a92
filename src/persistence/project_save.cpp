// The save orchestration around the project writer.
#include "persistence/project_save.h"

#include <nlohmann/json.hpp>

#include "app/runtime/log.h"
#include "persistence/project_recovery.h"
#include "persistence/project_writer.h"
#include "platform/replace_file.h"
#include "session/song.h"
#include "session/track.h"

namespace tw {

void ClearProjectRecoveryStorageAfterManualSave_() { ClearProjectRecoveryStorage("manual_save"); }

bool WritePendingProjectSave_(PendingProjectSave& save) {
  return platform::WriteNewFileDurably(platform::CurrentFileSystem(), save.stagedPath, save.jsonText) == 0;
}

void RunPendingProjectSaveWorker_(std::shared_ptr<PendingProjectSave> save) {
  bool ok = false;
  try {
    ok = WritePendingProjectSave_(*save);
  } catch (...) {
    ok = false;
  }
  save->succeeded = ok;
  save->done.store(true, std::memory_order_release);
}

bool SaveProjectConsistent(Song& song, const std::string& path) {
  if (path.empty() || song.pendingManualSave) return false;
  auto save = std::make_shared<PendingProjectSave>();
  save->sessionGeneration = song.projectSessionGeneration.load();
  save->dirtyGeneration = song.editRevision.load();
  save->previousProjectPath = song.projectPath;
  save->finalPath = path;
  save->token = MakeProjectSaveToken();
  save->stagedPath = path + ".tmp_" + save->token;
  save->createdFiles.push_back(save->stagedPath);
  {
    std::lock_guard<std::recursive_mutex> lock(song.structureMutex);
    nlohmann::json doc;
    doc["TotalScenes"] = song.sceneCount;
    doc["SceneNames"] = song.SceneNames;
    doc["currentScene"] = song.currentScene;
    nlohmann::json list = nlohmann::json::array();
    for (Track* t : song.tracks) {
      if (t) list.push_back({{"Id", t->id}, {"ContentType", t->type.load()}, {"Name", t->get_name()}});
    }
    doc["AudioTracks"] = list;
    save->jsonText = SerializeProjectJson(doc);
  }
  song.pendingManualSave = save;
  song.projectSaveWorker = std::jthread([save] { RunPendingProjectSaveWorker_(save); });
  return true;
}

}  // namespace tw
