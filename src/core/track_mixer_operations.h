#pragma once
// Track operations the mixer commands share with the arm behaviour and history: arming with its
// trigger cancel and the uniform reverse of a track and its layers. Core thread.
namespace tw {

class Song;
class Track;

// Track::set_armed; disarming also cancels the track's queued record trigger for any scene.
void SetTrackArmed(Song* song, Track* track, bool armed);

// Sets the track's reverse flag and every layer slot's reverse flag to `reversed`.
void ApplyTrackReverseToLayers(Track* track, bool reversed);

}  // namespace tw
