#pragma once
// Track operations the mixer commands share with the arm behaviour and history: arming with its
// trigger cancel; the uniform reverse of a track and its layers is ApplyTrackReverseToLayers.
// Core thread.
#include "core/commands/layer_command_support.h"

namespace tw {

class Song;
class Track;

// Track::set_armed; disarming also cancels the track's queued record trigger for any scene.
void SetTrackArmed(Song* song, Track* track, bool armed);

}  // namespace tw
