#include "core/track_mixer_operations.h"

#include "core/cell_launch_operations.h"
#include "session/layer.h"
#include "session/scene.h"
#include "session/track.h"

namespace tw {

void SetTrackArmed(Song* song, Track* track, bool armed) {
  if (!track) return;
  track->set_armed(armed);
  if (!armed) CancelQueuedCellTriggerCore(song, track, -1, true);
}

void ApplyTrackReverseToLayers(Track* track, bool reversed) {
  if (!track) return;
  track->set_reverse(reversed);
  for (Scene* cell : track->scenes) {
    if (!cell) continue;
    for (Layer* layer : cell->layers) {
      if (layer) layer->Reverse = reversed;
    }
  }
}

}  // namespace tw
