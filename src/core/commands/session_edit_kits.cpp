#include "core/commands/session_edit_kits.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/ui_event_publishers.h"
#include "core/commands/scene_cells.h"
#include "core/history/session_history_operations.h"
#include "core/history/session_history_recorder.h"
#include "records/session_modes.h"
#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "session/layers/layer.h"
#include "session/layers/take_space.h"
#include "session/song/scene_chain.h"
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

std::atomic<void (*)()> g_buildSeam{nullptr};

// Between what a builder reads under the structure lock and what it builds outside it.
void RunBuildSeam() {
  if (auto seam = g_buildSeam.load(std::memory_order_acquire)) seam();
}

// The plans of the song's tracks in list order, null entries left out. Caller holds the
// structure lock.
std::vector<TrackCellPlan> ReadTrackCellPlans(Song& song, size_t& cellsNow) {
  std::vector<TrackCellPlan> plans;
  plans.reserve(song.tracks.size());
  cellsNow = 0;
  for (Track* t : song.tracks) {
    if (!t) continue;
    plans.push_back(ReadTrackCellPlan(*t));
    cellsNow = std::max(cellsNow, t->scenes.size());
  }
  return plans;
}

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

// The track's entry, looked for first at `next`, where a kit built for the song's tracks as they
// still are holds it when the tracks are visited in their order; `next` then moves past it. A
// link visits every track, and a search from the front for each would grow with the square of
// the track count.
SceneRowKit::TrackCell* FindTrackCell(SceneRowKit& kit, const Track* track, size_t& next) {
  const auto matches = [track](const SceneRowKit::TrackCell& entry) {
    return entry.track == track && entry.trackSerial == track->instanceSerial;
  };
  if (next < kit.cells.size() && matches(kit.cells[next])) return &kit.cells[next++];
  for (SceneRowKit::TrackCell& entry : kit.cells) {
    if (matches(entry)) {
      next = static_cast<size_t>(&entry - kit.cells.data()) + 1;
      return &entry;
    }
  }
  return nullptr;
}

bool InScenes(int32_t index, int sceneCount) { return index >= 0 && index < sceneCount; }

// The cell a copy is taken from or placed at; null past the track's cells.
Scene* CellAt(const Track& track, int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < track.scenes.size() ? track.scenes[static_cast<size_t>(index)]
                                                                         : nullptr;
}

// True when every track of the song, and no other, has its cell in the kit, taken from the cell
// that is still at `fromIndex`, which still holds each copied layer with its clip (a layer whose
// feedback faded out since lets its clip go), and built for the track's pool as it is now.
// `reason` names the first misfit. Caller holds the structure lock; core thread.
bool CopyFitsTracks(const Song& song, SceneCopyKit& kit, const char*& reason) {
  size_t listed = 0;
  size_t next = 0;
  for (Track* t : song.tracks) {
    if (!t) {
      // A cleared row needs a cell from every entry of the list.
      if (!kit.overwrite) continue;
      reason = "tracks-changed";
      return false;
    }
    const SceneRowKit::TrackCell* entry = FindTrackCell(kit.row, t, next);
    if (!entry || !entry->cell) {
      reason = "tracks-changed";
      return false;
    }
    ++listed;
    const SceneCopyKit::Source& source = kit.sources[static_cast<size_t>(entry - kit.row.cells.data())];
    const Scene* target = kit.overwrite ? CellAt(*t, kit.toIndex) : nullptr;
    if (CellAt(*t, kit.fromIndex) != source.cell || (kit.overwrite && !target)) {
      reason = "source-row-changed";
      return false;
    }
    if ((source.cell && source.cell->editStamp.load(std::memory_order_acquire) != source.stamp) ||
        (target && target->editStamp.load(std::memory_order_acquire) != source.targetStamp)) {
      reason = "cells-edited";
      return false;
    }
    for (const auto& [layer, clip] : source.layers) {
      if (layer->slotFree || layer->clip != clip) {
        reason = "source-row-changed";
        return false;
      }
    }
    if (entry->cell->layers.size() < PoolSizeFor(*t)) {
      reason = "room-outgrown";
      return false;
    }
  }
  if (listed != kit.row.cells.size()) {
    reason = "tracks-changed";
    return false;
  }
  return true;
}

// Puts the kit's cells in the place of the cells at `toIndex`, which the kit's record keeps, as
// Song::clear_scene does. The record's room was checked. Caller holds the structure lock.
void LinkOverwrite(Song& song, SceneCopyKit& kit) {
  const int32_t index = kit.toIndex;
  SceneRemovalRecord& record = kit.row.undoRoom;
  song.clear_scene_removal_record(record);
  record.sceneIndex = index;
  record.currentScene = song.currentScene;
  record.sceneChainIds = song.sceneChainIds;
  const int last = std::max(song.sceneCount - 1, 0);
  size_t next = 0;
  for (Track* t : song.tracks) {
    SceneRowKit::TrackCell& entry = *FindTrackCell(kit.row, t, next);
    Scene*& slot = t->scenes[static_cast<size_t>(index)];
    record.removedScenes.push_back(slot);
    record.trackCurrentScenes.push_back(t->currentSceneIndex);
    slot = entry.cell;
    entry.cell = nullptr;
    // The census skips a track whose flag a scan cleared since the copy was built.
    if (slot->may_hold_slots_in_use()) t->cellsMayHoldUsedSlots.store(true);
    t->currentSceneIndex = std::clamp<int>(t->currentSceneIndex, 0, last);
  }
}

// What fresh cells for every cell of a track are built from, read under the structure lock:
// the track's plan, and each cell's pool (as large as the one it stands for) and name.
struct TrackCellsPlan {
  TrackCellPlan plan;
  std::vector<size_t> pools;
  std::vector<std::string> names;
};

// Caller holds the structure lock.
TrackCellsPlan ReadTrackCellsPlan(Song& song, Track& track) {
  TrackCellsPlan cells;
  cells.plan = ReadTrackCellPlan(track);
  cells.pools.reserve(track.scenes.size());
  cells.names.reserve(track.scenes.size());
  for (size_t i = 0; i < track.scenes.size(); ++i) {
    cells.pools.push_back(liveCellPoolSize(&track, static_cast<int>(i)));
    cells.names.push_back(song.get_scene_name(static_cast<int>(i)));
    if (cells.names.back().empty()) cells.names.back() = "Scene " + std::to_string(i);
  }
  return cells;
}

// Appends to `out` an empty cell for every cell of the plan, in order. Reads no track; any thread.
void MakeCellsFromPlan(Song& song, TrackCellsPlan& cells, std::vector<Scene*>& out) {
  for (size_t i = 0; i < cells.pools.size(); ++i) {
    cells.plan.poolSize = cells.pools[i];
    out.push_back(MakeCellFromPlan(song, cells.plan, static_cast<int>(i), cells.names[i]));
  }
}

}  // namespace

SceneRowKit::~SceneRowKit() {
  for (TrackCell& entry : cells) delete entry.cell;
}

CellKit::~CellKit() { delete cell; }

TrackCellsKit::~TrackCellsKit() {
  for (Scene* cell : cells) delete cell;
}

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
  // Everything the cells are built from is read under the lock; the build reads no track.
  std::vector<TrackCellPlan> plans;
  int sceneCount = 0;
  size_t cellsNow = 0;
  {
    std::lock_guard lock(song.structureMutex);
    sceneCount = song.sceneCount;
    plans = ReadTrackCellPlans(song, cellsNow);
  }
  RunBuildSeam();
  auto kit = std::make_unique<SceneRowKit>();
  {
    const size_t rows = static_cast<size_t>(std::max(sceneCount, 0)) + 1;
    const std::string name = "Scene " + std::to_string(sceneCount + 1);
    for (const TrackCellPlan& plan : plans) {
      SceneRowKit::TrackCell entry;
      entry.track = plan.track;
      entry.trackSerial = plan.trackSerial;
      // Built for the track's pool as it was read; the link checks it is still big enough.
      entry.cell = MakeCellFromPlan(song, plan, sceneCount, name);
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
  size_t next = 0;
  for (Track* t : song.tracks) {
    if (!t) continue;
    const SceneRowKit::TrackCell* entry = FindTrackCell(kit, t, next);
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
  next = 0;
  for (Track* t : song.tracks) {
    if (!t) continue;
    SceneRowKit::TrackCell& entry = *FindTrackCell(kit, t, next);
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
    // The census skips a track whose flag a scan cleared since the row was built.
    if (cell->may_hold_slots_in_use()) t->cellsMayHoldUsedSlots.store(true);
  }
  return true;
}

SceneCopyKit* PrepareSceneCopy(Song& song, int32_t fromIndex, int32_t toIndex, bool overwrite) {
  auto kit = std::make_unique<SceneCopyKit>();
  kit->fromIndex = fromIndex;
  kit->toIndex = toIndex;
  kit->overwrite = overwrite;
  // Read before the row: an edit of what a cell holds from here on moves it, and the link refuses.
  kit->cellEditRevision = song.cellEditRevision.load(std::memory_order_acquire);
  // Everything the cells are built from is read under the lock; the build reads no track.
  std::vector<TrackCellPlan> plans;
  int sceneCount = 0;
  size_t cellsNow = 0;
  std::string sourceName;
  std::string cellName;
  {
    std::lock_guard lock(song.structureMutex);
    sceneCount = song.sceneCount;
    const bool valid = InScenes(fromIndex, sceneCount) &&
                       (overwrite ? InScenes(toIndex, sceneCount) && toIndex != fromIndex
                                  : toIndex >= 0 && toIndex <= sceneCount);
    if (!valid) return nullptr;
    plans = ReadTrackCellPlans(song, cellsNow);
    const auto nameAt = [&song](int32_t index) {
      return static_cast<size_t>(index) < song.SceneNames.size() ? song.SceneNames[static_cast<size_t>(index)]
                                                                 : std::string();
    };
    sourceName = nameAt(fromIndex);
    kit->namedAfter = overwrite ? nameAt(toIndex) : sourceName;
    // A cleared cell is named after its row; a new row's cells are named again as they are linked.
    cellName = overwrite ? kit->namedAfter : "Scene " + std::to_string(sceneCount + 1);
  }
  RunBuildSeam();
  const int cellIndex = overwrite ? toIndex : sceneCount;
  const size_t rows = static_cast<size_t>(sceneCount) + 1;
  for (const TrackCellPlan& plan : plans) {
    SceneRowKit::TrackCell entry;
    entry.track = plan.track;
    entry.trackSerial = plan.trackSerial;
    entry.cell = MakeCellFromPlan(song, plan, cellIndex, cellName);
    if (!overwrite) entry.scenes.reserve(std::max(rows, cellsNow + 1) + kSlack);
    kit->row.cells.push_back(std::move(entry));
  }
  if (!overwrite) {
    kit->row.sceneNames.reserve(rows + kSlack);
    kit->row.barsReferences.reserve(rows + kSlack);
    kit->row.beatsReferences.reserve(rows + kSlack);
    if (!sourceName.empty()) kit->copyName = LimitName(sourceName + " copy", NameKind::kScene);
  }
  kit->row.undoRoom = MakeSceneRemovalRoom(song);
  // The source row is copied a track at a time under the structure lock, so that no edit is seen
  // half made and the lock is never held for long; the link finds an edit made between two tracks
  // as it finds one made after the build.
  kit->sources.resize(kit->row.cells.size());
  std::vector<const Layer*> copied;
  for (size_t i = 0; i < kit->row.cells.size(); ++i) {
    SceneRowKit::TrackCell& entry = kit->row.cells[i];
    SceneCopyKit::Source& source = kit->sources[i];
    copied.clear();
    std::lock_guard lock(song.structureMutex);
    // A track deleted since the list was read is looked for before it is read; its kit is stale.
    Track* t = entry.track;
    if (std::find(song.tracks.begin(), song.tracks.end(), t) == song.tracks.end() ||
        t->instanceSerial != entry.trackSerial) {
      continue;
    }
    source.cell = CellAt(*t, fromIndex);
    if (!source.cell) continue;
    // The stamps before the cells: an edit of either from here on moves its stamp, and the link
    // refuses.
    source.stamp = source.cell->editStamp.load(std::memory_order_acquire);
    if (const Scene* target = overwrite ? CellAt(*t, toIndex) : nullptr) {
      source.targetStamp = target->editStamp.load(std::memory_order_acquire);
    }
    song.copy_cell_layers(*source.cell, *entry.cell, false, &copied);
    source.layers.reserve(copied.size());
    for (const Layer* layer : copied) source.layers.emplace_back(layer, layer->clip);
  }
  return kit.release();
}

bool LinkSceneCopy(Song& song, SceneCopyKit& kit, const char*& reason) {
  const int n = song.sceneCount;
  // Everything is checked before anything changes: a kit that does not fit leaves the song alone.
  if (song.cellEditRevision.load(std::memory_order_acquire) != kit.cellEditRevision) {
    reason = "cells-edited";
    return false;
  }
  const bool indexes = InScenes(kit.fromIndex, n) && (kit.overwrite ? InScenes(kit.toIndex, n) && kit.toIndex != kit.fromIndex
                                                                    : kit.toIndex >= 0 && kit.toIndex <= n);
  if (!indexes) {
    reason = "scene-indexes";
    return false;
  }
  if (!CopyFitsTracks(song, kit, reason)) return false;
  const size_t named = static_cast<size_t>(kit.overwrite ? kit.toIndex : kit.fromIndex);
  if (named < song.SceneNames.size() ? song.SceneNames[named] != kit.namedAfter : !kit.namedAfter.empty()) {
    reason = "row-renamed";
    return false;
  }
  if (kit.overwrite) {
    if (!SceneRemovalRecordFits(song, kit.row.undoRoom)) {
      reason = "room-outgrown";
      return false;
    }
    LinkOverwrite(song, kit);
  } else {
    if (!LinkSceneRow(song, kit.row)) {
      reason = "room-outgrown";
      return false;
    }
    // The name moves in whole: it was cut to a scene name's length when it was made.
    if (!kit.copyName.empty()) song.SceneNames[static_cast<size_t>(n)] = std::move(kit.copyName);
    if (kit.toIndex < n) song.move_scene(n, kit.toIndex);
  }
  song.reset_scene_cycle_references();
  return true;
}

CellKit* PrepareEmptyCell(Song& song, int32_t trackId, int32_t sceneIndex) {
  // Everything the cell is built from is read under the lock; the build reads no track.
  TrackCellPlan plan;
  std::string name;
  {
    std::lock_guard lock(song.structureMutex);
    Track* track = song.get_track_by_id(trackId);
    if (!track || sceneIndex < 0 || static_cast<size_t>(sceneIndex) >= track->scenes.size()) return nullptr;
    plan = ReadTrackCellPlan(*track);
    if (static_cast<size_t>(sceneIndex) < song.SceneNames.size()) name = song.SceneNames[static_cast<size_t>(sceneIndex)];
  }
  RunBuildSeam();
  auto kit = std::make_unique<CellKit>();
  kit->track = plan.track;
  kit->trackSerial = plan.trackSerial;
  kit->sceneIndex = sceneIndex;
  kit->cell = MakeCellFromPlan(song, plan, sceneIndex, name);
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

cmd::TrackClear PrepareTrackClear(Song& song, int32_t trackId) {
  cmd::TrackClear clear{trackId, {}};
  // Everything the cells are built from is read under the lock; the build reads no track.
  TrackCellsPlan cells;
  {
    std::lock_guard lock(song.structureMutex);
    Track* track = song.get_track_by_id(trackId);
    if (!track) return clear;
    cells = ReadTrackCellsPlan(song, *track);
  }
  RunBuildSeam();
  auto kit = std::make_unique<TrackCellsKit>();
  kit->track = cells.plan.track;
  kit->trackSerial = cells.plan.trackSerial;
  kit->midiTrack = cells.plan.midiTrack;
  kit->cells.reserve(cells.pools.size() + kSlack);
  MakeCellsFromPlan(song, cells, kit->cells);
  clear.prepared = ErasedBox::own(kit.release());
  return clear;
}

bool LinkTrackCells(Song& song, TrackCellsKit& kit, std::vector<Scene*>& old) {
  // The track is looked for in the list before its serial is read: a track deleted since the
  // build may be gone.
  Track* track = kit.track;
  if (!track || std::find(song.tracks.begin(), song.tracks.end(), track) == song.tracks.end()) return false;
  if (track->instanceSerial != kit.trackSerial || kit.cells.size() != track->scenes.size() ||
      kit.midiTrack != (track->type.load() == TrackType::kMidi)) {
    return false;
  }
  const size_t pool = PoolSizeFor(*track);
  for (size_t i = 0; i < kit.cells.size(); ++i) {
    if (!track->scenes[i] || !kit.cells[i] || kit.cells[i]->layers.size() < pool) return false;
  }
  // Three lists trade their storage: the record gets the track's, the track the kit's, and the
  // kit the record's empty one.
  old.clear();
  old.swap(track->scenes);
  track->scenes.swap(kit.cells);
  return true;
}

TrackSpreadKit::~TrackSpreadKit() {
  for (Scene* cell : cells) delete cell;
}

cmd::TrackSpreadLastLayer PrepareTrackSpread(Song& song, int32_t trackId) {
  cmd::TrackSpreadLastLayer spread{trackId, {}};
  auto kit = std::make_unique<TrackSpreadKit>();
  // Read before the cells: an edit of what a cell holds from here on moves it, and the link refuses.
  kit->cellEditRevision = song.cellEditRevision.load(std::memory_order_acquire);
  // Everything the cells are built from is read under the lock; the build reads no track.
  TrackCellsPlan cells;
  {
    std::lock_guard lock(song.structureMutex);
    Track* track = song.get_track_by_id(trackId);
    if (!track) return spread;
    Scene* last = CellAt(*track, track->lastRecordedSceneId);
    if (!last || !Track::spreads_layer(last->find_layer(track->lastRecordedLayer))) return spread;
    cells = ReadTrackCellsPlan(song, *track);
  }
  RunBuildSeam();
  kit->track = cells.plan.track;
  kit->trackSerial = cells.plan.trackSerial;
  kit->cells.reserve(cells.pools.size());
  MakeCellsFromPlan(song, cells, kit->cells);
  kit->stamps.reserve(kit->cells.size());
  // The cells are copied a cell at a time under the structure lock, so that no edit is seen half
  // made and the lock is never held for long; the link finds an edit made between two cells as
  // it finds one made after the build. A track that left meanwhile leaves a kit no link takes.
  for (size_t i = 0; i < kit->cells.size(); ++i) {
    std::lock_guard lock(song.structureMutex);
    Track* t = kit->track;
    const bool listed = std::find(song.tracks.begin(), song.tracks.end(), t) != song.tracks.end();
    Scene* source = listed && t->instanceSerial == kit->trackSerial ? CellAt(*t, static_cast<int32_t>(i)) : nullptr;
    // The stamp before the cell: an edit from here on moves it, and the link refuses.
    if (source) kit->stamps.push_back(source->editStamp.load(std::memory_order_acquire));
    if (!source || !copyCellLayersForHistory(t, source, kit->cells[i])) {
      kit->track = nullptr;
      break;
    }
  }
  TakeSpaces::instance().layers().provide(kit->cells.size() - 1);
  spread.prepared = ErasedBox::own(kit.release());
  return spread;
}

bool TrackSpreadKitFits(const Song& song, const TrackSpreadKit& kit, const char*& reason) {
  // The track is looked for in the list before its serial is read: a track deleted since the
  // build may be gone.
  Track* track = kit.track;
  if (!track || std::find(song.tracks.begin(), song.tracks.end(), track) == song.tracks.end() ||
      track->instanceSerial != kit.trackSerial) {
    reason = "track-changed";
    return false;
  }
  if (song.cellEditRevision.load(std::memory_order_acquire) != kit.cellEditRevision ||
      kit.cells.size() != track->scenes.size() || kit.stamps.size() != kit.cells.size()) {
    reason = "cells-edited";
    return false;
  }
  for (size_t i = 0; i < kit.cells.size(); ++i) {
    // A cell edited in place, or another cell (a row moved, a cell cleared) at its place, has
    // another stamp: no two cells share one.
    const Scene* cell = track->scenes[i];
    if (!cell || cell->editStamp.load(std::memory_order_acquire) != kit.stamps[i]) {
      reason = "cells-edited";
      return false;
    }
    if (!kit.cells[i] || kit.cells[i]->layers.size() < liveCellPoolSize(track, static_cast<int>(i))) {
      reason = "room-outgrown";
      return false;
    }
  }
  return true;
}

cmd::TrackSetAutoSpread PrepareAutoSpreadFlip(int32_t trackId, uint64_t pressStamp, size_t layers, bool providing) {
  cmd::TrackSetAutoSpread flip;
  flip.trackId = trackId;
  flip.flip = 1;
  flip.pressStamp = pressStamp;
  if (layers == 0) return flip;
  auto kit = std::make_unique<AutoSpreadKit>();
  kit->layers.reserve(layers);
  flip.prepared = ErasedBox::own(kit.release());
  if (providing) TakeSpaces::instance().layers().provide(layers);
  return flip;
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

cmd::SceneChainSetIds PrepareSceneChainIds(Song& song, std::vector<std::string> ids) {
  size_t chain = 0;
  int scenes = 0;
  {
    std::lock_guard lock(song.structureMutex);
    chain = song.sceneChainIds.size();
    scenes = song.sceneCount;
  }
  SanitizeSceneChainIds(ids, scenes);
  cmd::SceneChainSetIds set;
  set.record = HeapBox<std::vector<std::string>>::make();
  set.record->reserve(std::max(ids.size(), chain) + kSlack);
  set.ids = HeapBox<std::vector<std::string>>::make(std::move(ids));
  return set;
}

void SetSessionEditKitBuildSeamForTesting(void (*seam)()) { g_buildSeam.store(seam, std::memory_order_release); }

void RefuseStaleSessionEdit(const char* edit, const char* reason) {
  TW_LOG(1, 1) << "[DIAG] SessionEditRefused edit=" << edit << " reason=" << reason << '\n';
  static constexpr std::string_view kBefore = "The session changed while the edit \"";
  static constexpr std::string_view kAfter = "\" was being prepared; nothing was changed. Please try again.";
  // In a message made ready off the core thread: the core allocates and frees nothing for it.
  PublishInfoMessageText(kStaleEditCode, {kBefore, edit, kAfter});
}

}  // namespace tw
