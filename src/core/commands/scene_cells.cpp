/*
 * Builds empty scene cells in two steps: a plan is read off the track, then the cell is made from
 * that plan. The makers that take a track run both steps in one call.
 */
#include "core/commands/scene_cells.h"

#include <algorithm>
#include <mutex>

#include "records/session_modes.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

TrackCellPlan ReadTrackCellPlan(Track& track) {
  TrackCellPlan plan;
  plan.track = &track;
  plan.trackSerial = track.instanceSerial;
  // A mode size of 8 with a current pool of 12 plans 12 slots.
  plan.poolSize = std::max<uint64_t>(Track::layer_pool_size_for_mode(track.quantizeMode), track.layerPoolSize);
  plan.midiTrack = track.type.load() == TrackType::kMidi;
  plan.samplers = track.samplers;
  return plan;
}

Scene* MakeCellFromPlan(Song& song, const TrackCellPlan& plan, int index, const std::string& name) {
  Scene* cell = new Scene();
  cell->song = &song;
  cell->ownerTrack_ = plan.track;
  cell->id = index;
  {
    std::lock_guard lock(cell->mutex);
    cell->name = name;
  }
  cell->ensure_preallocated_layers(plan.poolSize);
  // As Track::share_samplers_with_scene gives them.
  cell->samplers = plan.samplers;
  // This is a raw pointer from new, so the caller must link the cell or dispose of it.
  return cell;
}

Scene* MakeCellForTrack(Song& song, Track& track, int index, const std::string& name) {
  return MakeCellFromPlan(song, ReadTrackCellPlan(track), index, name);
}

Scene* MakeEmptyCellForTrackCore(Song* song, Track* track, int index) {
  if (!song || !track) return nullptr;
  return MakeCellForTrack(*song, *track, index, song->get_scene_name(index));
}

std::vector<Layer*> CollectUsedLayers(const Scene* cell) {
  std::vector<Layer*> used;
  if (!cell) return used;
  for (Layer* l : cell->layers) {
    // Skipped slots leave no gap: with slots used, free, used, the third layer lands at index 1.
    if (l && !l->slotFree) used.push_back(l);
  }
  return used;
}

}  // namespace tw
