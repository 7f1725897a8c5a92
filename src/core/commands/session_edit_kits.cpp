#include "core/commands/session_edit_kits.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "core/commands/scene_cells.h"
#include "core/history/session_history_operations.h"
#include "runtime/log.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

// Room beyond the present size, so that a few edits queued behind each other all fit the room
// the first of them made.
constexpr size_t kSlack = 8;

// The information message of a refused edit (InfoMessage code).
constexpr int32_t kStaleEditCode = 1002;

template <class T>
std::vector<T> Room(size_t size) {
  std::vector<T> room;
  room.reserve(size + kSlack);
  return room;
}

// Makes `live` able to hold `needed` elements without growing: its own room, else the kit's
// `room`, into which its elements move (the emptied storage stays in the kit). False when
// neither has room. Core thread.
template <class T>
bool MakeRoom(std::vector<T>& live, std::vector<T>& room, size_t needed) {
  if (live.capacity() >= needed) return true;
  if (room.capacity() < needed) return false;
  room.clear();
  for (T& element : live) room.push_back(std::move(element));
  live.swap(room);
  return true;
}

template <class T>
bool HasRoom(const std::vector<T>& live, const std::vector<T>& room, size_t needed) {
  return live.capacity() >= needed || room.capacity() >= needed;
}

size_t PoolSizeFor(const Track& track) {
  return std::max<size_t>(Scene::pool_size_for_mode(track.quantizeMode), track.layerPoolSize);
}

SceneRowKit::TrackCell* FindTrackCell(SceneRowKit& kit, const Track* track) {
  for (SceneRowKit::TrackCell& entry : kit.cells) {
    if (entry.track == track && entry.trackSerial == track->instanceSerial) return &entry;
  }
  return nullptr;
}

}  // namespace

SceneRowKit::~SceneRowKit() {
  for (TrackCell& entry : cells) delete entry.cell;
}

CellKit::~CellKit() { delete cell; }

SceneRemovalRecord MakeSceneRemovalRoom(Song& song) {
  SceneRemovalRecord room;
  std::lock_guard lock(song.structureMutex);
  room.removedScenes.reserve(song.tracks.size() + kSlack);
  room.trackCurrentScenes.reserve(song.tracks.size() + kSlack);
  room.sceneChainIds.reserve(song.sceneChainIds.size() + kSlack);
  room.sceneNames.reserve(1);
  return room;
}

bool SceneRemovalRecordFits(const Song& song, const SceneRemovalRecord& record) {
  return record.removedScenes.capacity() >= song.tracks.size() &&
         record.trackCurrentScenes.capacity() >= song.tracks.size() &&
         record.sceneChainIds.capacity() >= song.sceneChainIds.size() && record.sceneNames.capacity() >= 1;
}

SceneRowKit* PrepareSceneRow(Song& song) {
  std::vector<std::pair<Track*, uint64_t>> tracks;
  int sceneCount = 0;
  size_t cellsNow = 0;
  {
    std::lock_guard lock(song.structureMutex);
    sceneCount = song.sceneCount;
    for (Track* t : song.tracks) {
      if (!t) continue;
      tracks.emplace_back(t, t->instanceSerial);
      cellsNow = std::max(cellsNow, t->scenes.size());
    }
  }
  auto kit = std::make_unique<SceneRowKit>();
  {
    const size_t rows = static_cast<size_t>(std::max(sceneCount, 0)) + 1;
    const std::string name = "Scene " + std::to_string(sceneCount + 1);
    for (const auto& [track, serial] : tracks) {
      SceneRowKit::TrackCell entry;
      entry.track = track;
      entry.trackSerial = serial;
      // Built for the track's pool as it is now; the link checks it is still big enough. The
      // track's own fields read here are atomics the core thread writes.
      entry.cell = MakeCellForTrack(song, *track, sceneCount, name);
      entry.scenes.reserve(std::max(rows, cellsNow + 1) + kSlack);
      kit->cells.push_back(std::move(entry));
    }
    kit->sceneNames.reserve(rows + kSlack);
    kit->barsReferences.reserve(rows + kSlack);
    kit->beatsReferences.reserve(rows + kSlack);
    kit->undoRoom = MakeSceneRemovalRoom(song);
  }
  return kit.release();
}

bool LinkSceneRow(Song& song, SceneRowKit& kit) {
  const int n = song.sceneCount;
  const size_t rows = static_cast<size_t>(n > 0 ? n + 1 : 1);
  // Everything is checked before anything changes: a kit that does not fit leaves the song alone.
  for (Track* t : song.tracks) {
    if (!t) continue;
    const SceneRowKit::TrackCell* entry = FindTrackCell(kit, t);
    if (!entry || !entry->cell || entry->cell->layers.size() < PoolSizeFor(*t)) return false;
    if (!HasRoom(t->scenes, entry->scenes, t->scenes.size() + 1)) return false;
  }
  if (!HasRoom(song.SceneNames, kit.sceneNames, rows) ||
      !HasRoom(song.sceneChainCycleBarsReference, kit.barsReferences, rows) ||
      !HasRoom(song.sceneChainCycleBeatsReference, kit.beatsReferences, rows)) {
    return false;
  }
  MakeRoom(song.SceneNames, kit.sceneNames, rows);
  MakeRoom(song.sceneChainCycleBarsReference, kit.barsReferences, rows);
  MakeRoom(song.sceneChainCycleBeatsReference, kit.beatsReferences, rows);
  song.set_scene_count(static_cast<int>(rows));
  song.refresh_scene_names();
  for (Track* t : song.tracks) {
    if (!t) continue;
    SceneRowKit::TrackCell& entry = *FindTrackCell(kit, t);
    MakeRoom(t->scenes, entry.scenes, t->scenes.size() + 1);
    Scene* cell = entry.cell;
    entry.cell = nullptr;
    cell->id = static_cast<int32_t>(t->scenes.size());
    {
      std::lock_guard cellLock(cell->mutex);
      // "Scene <n>" is short: assigned in the cell's own storage.
      cell->name = "Scene " + std::to_string(cell->id + 1);
    }
    t->scenes.push_back(cell);
  }
  return true;
}

CellKit* PrepareEmptyCell(Song& song, int32_t trackId, int32_t sceneIndex) {
  Track* track = nullptr;
  uint64_t serial = 0;
  std::string name;
  {
    std::lock_guard lock(song.structureMutex);
    track = song.get_track_by_id(trackId);
    if (!track || sceneIndex < 0 || static_cast<size_t>(sceneIndex) >= track->scenes.size()) return nullptr;
    serial = track->instanceSerial;
    if (static_cast<size_t>(sceneIndex) < song.SceneNames.size()) name = song.SceneNames[static_cast<size_t>(sceneIndex)];
  }
  auto kit = std::make_unique<CellKit>();
  kit->track = track;
  kit->trackSerial = serial;
  kit->sceneIndex = sceneIndex;
  kit->cell = MakeCellForTrack(song, *track, sceneIndex, name);
  return kit.release();
}

bool CellKitFits(const Song& song, const CellKit& kit) {
  // The track is looked for in the list before its serial is read: a track deleted since the
  // build may be gone.
  if (!kit.cell || !kit.track) return false;
  if (std::find(song.tracks.begin(), song.tracks.end(), kit.track) == song.tracks.end()) return false;
  if (kit.track->instanceSerial != kit.trackSerial) return false;
  if (kit.sceneIndex < 0 || static_cast<size_t>(kit.sceneIndex) >= kit.track->scenes.size()) return false;
  return kit.cell->layers.size() >= PoolSizeFor(*kit.track);
}

TrackListKit* PrepareTrackListKit(Song& song) {
  auto kit = std::make_unique<TrackListKit>();
  {
    std::lock_guard lock(song.structureMutex);
    kit->tracks.reserve(song.tracks.size() + 1 + kSlack);
  }
  kit->names = MakeTrackNamesRoom(song);
  kit->namesRoom = MakeTrackNamesRoom(song);
  return kit.release();
}

bool MakeTrackListRoom(Song& song, TrackListKit& kit) {
  return MakeRoom(song.tracks, kit.tracks, song.tracks.size() + 1);
}

void RefuseStaleSessionEdit(const char* edit, const char* reason) {
  TW_LOG(1, 1) << "[DIAG] SessionEditRefused edit=" << edit << " reason=" << reason << '\n';
  InfoMessage info;
  info.code = kStaleEditCode;
  info.text = std::string("The session changed while the edit \"") + edit +
              "\" was being prepared; nothing was changed. Please try again.";
  PublishInfoMessage(info);
}

}  // namespace tw
