#pragma once
// The undo record of a deleted or cleared row of the grid: the cells taken out of every track
// and what the row looked like before. It owns the cells until a restore moves them back or
// the song clears the record; a swap (Song::swap_scene_slots) trades them for the row's, so that
// the record of a cleared row serves its undo and its redo in turn. Clearing it keeps its
// vectors' room, so a record that goes back and forth between undo and redo fills the same
// storage each time.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

class Scene;

struct SceneRemovalRecord {
  int32_t sceneIndex = -1;                  // the row deleted or cleared, -1 when empty
  int32_t currentScene = 0;                 // the song's current scene before the edit
  std::vector<Scene*> removedScenes;        // one per track in track order (null for a null track); owned
  std::vector<std::string> sceneNames;      // a deleted row's name (none for a cleared row)
  std::vector<std::string> sceneChainIds;   // scene chain ids before the edit
  std::vector<int32_t> trackCurrentScenes;  // each track's current scene before (-1 for a null track)
};

}  // namespace tw
