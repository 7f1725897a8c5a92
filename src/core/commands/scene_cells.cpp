#include "core/commands/scene_cells.h"

#include <algorithm>
#include <mutex>

#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

Scene* MakeCellForTrack(Song& song, Track& track, int index, const std::string& name) {
  Scene* cell = new Scene();
  cell->song = &song;
  cell->ownerTrack_ = &track;
  cell->id = index;
  {
    std::lock_guard lock(cell->mutex);
    cell->name = name;
  }
  cell->ensure_preallocated_layers(std::max<uint64_t>(Track::layer_pool_size_for_mode(track.quantizeMode), track.layerPoolSize));
  track.share_samplers_with_scene(cell);
  return cell;
}

Scene* MakeEmptyCellForTrackCore(Song* song, Track* track, int index) {
  if (!song || !track) return nullptr;
  return MakeCellForTrack(*song, *track, index, song->get_scene_name(index));
}

std::vector<Layer*> CollectUsedLayers(const Scene* cell) {
  std::vector<Layer*> used;
  if (!cell) return used;
  for (Layer* l : cell->layers) {
    if (l && !l->slotFree) used.push_back(l);
  }
  return used;
}

}  // namespace tw
