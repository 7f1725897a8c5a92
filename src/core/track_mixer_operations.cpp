/*
 * Stores the armed flag first, then on disarming cancels the queued trigger; arming leaves queued
 * triggers alone.
 */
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

}  // namespace tw
