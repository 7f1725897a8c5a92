// Reading a project file into the emptied Song: the scenes, their names and the tracks.
#include "persistence/project_load.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/runtime/log.h"
#include "session/song.h"
#include "session/track.h"

namespace tw {

namespace {
bool ReadJsonFile(const std::string& path, nlohmann::json& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "openFailed";
    return false;
  }
  out = nlohmann::json::parse(in, nullptr, false);
  if (out.is_discarded()) {
    error = "parseFailed";
    return false;
  }
  if (!out.is_object()) {
    error = "rootNotObject";
    return false;
  }
  return true;
}
}  // namespace

bool LoadProjectJsonForValidation(const std::string& path, std::string& error) {
  nlohmann::json doc;
  return ReadJsonFile(path, doc, error);
}

bool LoadProjectIntoSong(Song& song, const std::string& path) {
  nlohmann::json doc;
  std::string error;
  if (!ReadJsonFile(path, doc, error)) {
    song.lastProjectLoadError = error;
    return false;
  }
  try {
    song.update_project_paths(path.c_str());
    if (doc.contains("TotalScenes")) song.set_scene_count(doc.at("TotalScenes").get<int>());
    if (doc.contains("song.SceneNames")) {
      std::lock_guard<std::recursive_mutex> lock(song.structureMutex);
      song.SceneNames = doc.at("song.SceneNames").get<std::vector<std::string>>();
    }
    if (doc.contains("song.currentScene")) song.currentScene = doc.at("song.currentScene").get<int>();
    if (doc.contains("Tracks")) {
      const nlohmann::json& list = doc.at("Tracks");
      if (!list.is_array()) {
        song.lastProjectLoadError = "tracksNotArray";
        return false;
      }
      for (const nlohmann::json& entry : list) {
        const int id = entry.at("Id").get<int>();
        Track* t = song.add_track(id, 0, entry.value("QuantizeMode", 0), false);
        t->set_type(entry.value("Type", 0));
        if (entry.contains("Name")) t->set_name(entry.at("Name").get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception& e) {
    song.lastProjectLoadError = "invalidProject";
    TW_LOG(1, 1) << "[DIAG] ProjectLoadError path=" << path << " error=" << e.what() << '\n';
    return false;
  }
  return true;
}

}  // namespace tw
