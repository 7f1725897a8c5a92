/*
 * Sets a track's armed flag first and only then, on disarm, cancels its queued trigger, passing -1
 * as the scene.
 */
#include "core/commands/track_mixer_operations.h"

#include "core/commands/cell_launch_operations.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"

namespace tw {

void SetTrackArmed(Song* song, Track* track, bool armed) {
  if (!track) return;
  track->set_armed(armed);
  if (!armed) CancelQueuedCellTriggerCore(song, track, -1, true);
}

}  // namespace tw
