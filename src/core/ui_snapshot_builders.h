#pragma once
// The records the core thread builds from the live session for the page: one track's state, one
// cell's layers, the track list, and the session snapshot published when the loop starts.
// Core thread only; a builder never changes the session.
#include <cstdint>

#include "core/bus/scene_layers_changed.h"
#include "core/bus/track_list.h"
#include "session/records/track_state.h"

namespace tw {

class Song;

// The state of the track with that id; trackId -1 for a null song or an unknown id.
TrackState makeTrackState(Song* song, int32_t trackId);
// The layers of one cell; an empty list for a null song or a missing cell.
SceneLayersChanged makeSceneLayersChanged(Song* song, int32_t trackId, int32_t sceneId);
// Every track's id and name in song order.
TrackList makeTrackList(Song* song);
// Publishes the track list, then one TrackState per track in song order. Nothing without a
// song or an event bus.
void publishSessionSnapshot(Song* song);

}  // namespace tw
