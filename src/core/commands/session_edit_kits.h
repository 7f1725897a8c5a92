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
#include <utility>
#include <vector>

#include "bus/core_command.h"
#include "core/history/session_history_action.h"
#include "records/scene_removal_record.h"
#include "records/spread_layer_note.h"

namespace tw {

class AudioClip;
class Layer;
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

// A copy of a row of the grid, built ahead from the row as it was when the page asked: for every
// track a cell for its pool holding copies of the source cell's layers (their clips, values and
// MIDI), and room for what the copy makes longer. An inserted copy comes in as a new row (`row`,
// as a new scene, with its room and the room its undo fills); an overwrite puts its cells in the
// place of the cells at `toIndex`, whose removal record fills `row.undoRoom`.
struct SceneCopyKit {
  // What one track's copy was taken from: the source cell with its edit stamp, each copied layer
  // with its clip, and the edit stamp of the cell an overwrite replaces, each read before the
  // cells.
  struct Source {
    Scene* cell = nullptr;
    uint64_t stamp = 0;
    uint64_t targetStamp = 0;
    std::vector<std::pair<const Layer*, const AudioClip*>> layers;
  };

  int32_t fromIndex = -1;
  int32_t toIndex = -1;
  bool overwrite = false;
  uint64_t cellEditRevision = 0;  // the song's, before the source row was read
  // The name the copy was named after: the source row's (inserted), or the overwritten row's,
  // which its new cells take.
  std::string namedAfter;
  std::string copyName;  // an inserted row's name, "<source name> copy"; empty: "Scene <n>"
  SceneRowKit row;
  std::vector<Source> sources;  // one per entry of row.cells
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

// Fresh empty cells for every scene of one track: what a clear of the whole track puts in place
// of the track's cells, which then go with the clear's history record. Destroying it deletes the
// cells it still holds.
struct TrackCellsKit {
  TrackCellsKit() = default;
  ~TrackCellsKit();
  TrackCellsKit(const TrackCellsKit&) = delete;
  TrackCellsKit& operator=(const TrackCellsKit&) = delete;

  Track* track = nullptr;
  uint64_t trackSerial = 0;
  bool midiTrack = false;
  std::vector<Scene*> cells;  // owned until linked: one per cell of the track, in order
};

// The spread of a track's last layer into its other cells, built ahead: a copy of every cell of
// the track as it is (each at its pool's size, its active layers copied), which the spread's
// undo puts back, each read after its cell's edit stamp, and all after the song's cell edit
// revision. Destroying it deletes the cells it still holds.
struct TrackSpreadKit {
  TrackSpreadKit() = default;
  ~TrackSpreadKit();
  TrackSpreadKit(const TrackSpreadKit&) = delete;
  TrackSpreadKit& operator=(const TrackSpreadKit&) = delete;

  Track* track = nullptr;
  uint64_t trackSerial = 0;
  uint64_t cellEditRevision = 0;  // the song's, before the cells were read
  std::vector<Scene*> cells;      // owned until taken: one per cell of the track, in order
  std::vector<uint64_t> stamps;   // the editStamp of each cell copied, in the same order
};

// Room for the note an auto spread's record keeps of the layers switching it on adds (see
// SpreadLayerNote), made for the track's current cell as it was read.
struct AutoSpreadKit {
  std::vector<SpreadLayerNote> layers;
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
// read the tracks; the cells are built from what it read, never from a track, which may be
// deleted and freed meanwhile).
SceneRowKit* PrepareSceneRow(Song& song);

// Links the kit's cells in as row `sceneCount` (the song's scene count grows by one); false, with
// nothing changed, when the kit does not fit the song any more. Caller holds the structure lock;
// core thread.
bool LinkSceneRow(Song& song, SceneRowKit& kit);

// Builds the copy of row `fromIndex`: inserted at `toIndex` (0 to the scene count), or over row
// `toIndex` (another existing row) when `overwrite` is set. Null when the indexes do not fit the
// song as it is. UI thread (takes the structure lock to read the tracks, and once per track to
// copy its source cell; the cells are built in between from what it read, never from a track).
SceneCopyKit* PrepareSceneCopy(Song& song, int32_t fromIndex, int32_t toIndex, bool overwrite);

// Links the copy in, as Song::clear_scene (overwrite) or a new row moved to `toIndex` (insert)
// followed by Song::copy_scene_cells would leave the song, with pointer and index work only. False,
// with nothing changed and `reason` naming why, when the session changed after the kit was built
// so that the copy no longer fits: an edit of a cell of the source row or of the row an overwrite
// replaces (Scene::editStamp moved), or of what any cell holds (Song::cellEditRevision moved), a
// track came or went, the source row is another row or no longer holds a copied layer, the row
// the copy was named after was renamed, or a list outgrew its room. Edits of other rows' cells,
// and of whole rows or tracks that leave the source row and the tracks as they were (a copy or a
// new scene queued before), do not refuse it. Bounded by the rows' cells and the copied layers.
// Caller holds the structure lock; core thread.
bool LinkSceneCopy(Song& song, SceneCopyKit& kit, const char*& reason);

// Builds a fresh empty cell for the track's scene `sceneIndex`; null when the track or the cell
// does not exist. UI thread (the cell is built outside the structure lock from what was read
// under it, never from the track).
CellKit* PrepareEmptyCell(Song& song, int32_t trackId, int32_t sceneIndex);

// True when the kit's cell can stand in for the track's cell at its index. Caller holds the
// structure lock; core thread.
bool CellKitFits(const Song& song, const CellKit& kit);

// The clear of the whole track `trackId`, carrying its empty cells, built for the track as it is
// now (each cell named after its scene, with a pool as large as the one it replaces); nothing
// prepared when the track does not exist. UI thread (the cells are built outside the structure
// lock from what was read under it, never from the track); throws what the build throws.
cmd::TrackClear PrepareTrackClear(Song& song, int32_t trackId);

// Puts the kit's cells in place of the cells of the track it was built for and hands those back
// in `old` (the kit then holds none). False, with nothing changed, when the kit no longer fits
// the track: it left the session, its cells grew or shrank, it became or stopped being a MIDI
// track, or its pool outgrew a cell. Caller holds the structure lock; core thread.
bool LinkTrackCells(Song& song, TrackCellsKit& kit, std::vector<Scene*>& old);

// The spread of the last layer of track `trackId`, carrying the copy of the track's cells its
// undo keeps; the layers the spread fills (one in every other cell) are made ready in the ready
// supply (ReadyLayers::provide). Nothing prepared when the track does not exist or its last
// layer has nothing to spread. UI thread (each cell is copied under the structure lock, a cell
// at a time; the cells are built outside it from what was read under it); throws what the build
// throws.
cmd::TrackSpreadLastLayer PrepareTrackSpread(Song& song, int32_t trackId);

// True when the kit's copy is the track's cells as they are: the track is still in the session,
// with as many cells, pools no larger than the copy's, each cell the one copied at its place and
// not edited since (Scene::editStamp), and no edit of what any cell holds since
// (Song::cellEditRevision). Edits of other tracks' cells leave it fitting. `reason` names the
// first misfit. Bounded by the track's cells. Caller holds the structure lock; core thread.
bool TrackSpreadKitFits(const Song& song, const TrackSpreadKit& kit, const char*& reason);

// The switch of track `trackId`'s auto spread, flipped as a press flips it, with room for the
// note of the layers switching it on adds now (`layers`, Track::autospread_layer_count). When
// `providing`, the press is expected to switch it on, and those layers are made ready in the
// ready supply. UI thread.
cmd::TrackSetAutoSpread PrepareAutoSpreadFlip(int32_t trackId, uint64_t pressStamp, size_t layers, bool providing);

// The command that replaces the scene chain by `ids`: the list sanitised against the song's
// scenes as they are (the core sanitises it again, in place, as it takes it over), and room for
// the copy the edit's history record keeps, big enough for the chain before or after and some
// more, so that neither the edit nor its undo or redo copies a list on the core. UI thread.
cmd::SceneChainSetIds PrepareSceneChainIds(Song& song, std::vector<std::string> ids);

// Tells the page that an edit was refused because the session changed after it was prepared, and
// logs why. Core thread; allocates nothing while a message made ready for it is
// (PublishInfoMessageText).
void RefuseStaleSessionEdit(const char* edit, const char* reason);

// Test seam: run by PrepareSceneRow, PrepareSceneCopy and PrepareEmptyCell on their own thread
// after they read, under the structure lock, what they build from and before they build outside
// it; null runs nothing. Not while a builder runs.
void SetSessionEditKitBuildSeamForTesting(void (*seam)());

}  // namespace tw
