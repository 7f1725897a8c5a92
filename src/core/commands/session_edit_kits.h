#pragma once
// What a session edit adds is built ahead, on a thread of normal priority (the request handler
// on the UI thread), as a kit: the new cells with their layers, and room (empty containers of the
// size the edit and its undo will need) for every list of the session that the edit makes longer.
// The command carries the kit to the core thread, which links its parts in with pointer and index
// work only; what it leaves in the kit (what it did not use, and the storage it swapped out) goes
// with the kit to the reclaimer, off the core thread.
//
// A kit names the tracks it was built for by pointer and by their serial. When the session
// changed between the build and the link so that the kit no longer fits (a track came or went,
// a pool grew, a list outgrew its room), the core links nothing and refuses the edit with a log
// line and an information message to the page: it never builds or allocates to make up for it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/history/session_history_action.h"
#include "records/scene_removal_record.h"

namespace tw {

class Scene;
class Song;
class Track;

// Room, kept in a history record, for what undoing or redoing a row's removal writes down: one
// cell and one current scene per track, the scene chain as it was.
struct SceneRowRoom {
  size_t tracks = 0;
  size_t chainIds = 0;
};

// A new row of the grid: a cell for every track, built for its pool, and room for the lists a
// row makes longer. Destroying it deletes the cells it still holds.
struct SceneRowKit {
  struct TrackCell {
    Track* track = nullptr;
    uint64_t trackSerial = 0;
    Scene* cell = nullptr;       // owned until linked
    std::vector<Scene*> scenes;  // room for the track's cells and one more
  };

  SceneRowKit() = default;
  ~SceneRowKit();
  SceneRowKit(const SceneRowKit&) = delete;
  SceneRowKit& operator=(const SceneRowKit&) = delete;

  std::vector<TrackCell> cells;
  std::vector<std::string> sceneNames;   // room for the names and one more
  std::vector<int32_t> barsReferences;   // room for the cycle references and one more
  std::vector<int32_t> beatsReferences;
  SceneRemovalRecord undoRoom;           // room the undo of the new row fills
};

// A fresh empty cell for one track's scene, and the room its undo and redo need. Destroying it
// deletes the cell if it was not linked.
struct CellKit {
  CellKit() = default;
  ~CellKit();
  CellKit(const CellKit&) = delete;
  CellKit& operator=(const CellKit&) = delete;

  Track* track = nullptr;
  uint64_t trackSerial = 0;
  int32_t sceneIndex = -1;
  Scene* cell = nullptr;  // owned until linked
};

// Room for a track edit: for the song's track list and one more track, and for the names of the
// tracks that the edit's history record keeps (before the edit), with room for its undo and redo
// to write down theirs in turn.
struct TrackListKit {
  std::vector<Track*> tracks;
  std::vector<TrackNameNote> names;
  std::vector<TrackNameNote> namesRoom;
};

// Builds the room for a track edit of the song as it is. UI thread.
TrackListKit* PrepareTrackListKit(Song& song);

// Makes the song's track list able to take one more track: its own room, else the kit's. False,
// with nothing changed, when neither has room. Caller holds the structure lock; core thread.
bool MakeTrackListRoom(Song& song, TrackListKit& kit);

// Room for what Song::delete_scene writes down: a record with space for the song's tracks and
// scene chain as they are now, and some more.
SceneRemovalRecord MakeSceneRemovalRoom(Song& song);

// True when `record` has room for a row removal of the song as it is now. Core thread.
bool SceneRemovalRecordFits(const Song& song, const SceneRemovalRecord& record);

// Builds a new row for the song's tracks as they are. UI thread (takes the structure lock only to
// read the track list).
SceneRowKit* PrepareSceneRow(Song& song);

// Links the kit's cells in as row `sceneCount` (the song's scene count grows by one); false, with
// nothing changed, when the kit does not fit the song any more. Caller holds the structure lock;
// core thread.
bool LinkSceneRow(Song& song, SceneRowKit& kit);

// Builds a fresh empty cell for the track's scene `sceneIndex`; null when the track or the cell
// does not exist. UI thread.
CellKit* PrepareEmptyCell(Song& song, int32_t trackId, int32_t sceneIndex);

// True when the kit's cell can stand in for the track's cell at its index. Caller holds the
// structure lock; core thread.
bool CellKitFits(const Song& song, const CellKit& kit);

// Tells the page that an edit was refused because the session changed after it was prepared, and
// logs why. Core thread.
void RefuseStaleSessionEdit(const char* edit, const char* reason);

}  // namespace tw
