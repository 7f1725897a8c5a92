/*
 * Builds track and cell records from the song and hands them to the UI event bus. The start
 * snapshot sends the track list before the single track states, and a track state request goes
 * through the same publishing path. A cell layers request publishes nothing itself: it only marks
 * the cell through the callback.
 */
#include "core/ui_snapshot_builders.h"

#include <mutex>

#include "core/bus/ui_buses.h"
#include "core/bus/ui_event_publishers.h"
#include "session/song.h"
#include "session/track.h"

// Stand-in until the snapshot builders land: the core loop publishes through these names. The
// records carry the track ids and names only.
namespace tw {

TrackState makeTrackState(Song* song, int32_t trackId) {
  TrackState state;
  // Set before the early returns, so a null song and an unknown id give the same record.
  state.trackId = -1;
  if (!song) return state;
  // Held across the lookup and the reads of the id and name, so the track pointer isn't used
  // outside the lock.
  std::lock_guard<std::recursive_mutex> lock(song->structureMutex);
  Track* track = song->get_track_by_id(trackId);
  if (!track) return state;
  state.trackId = track->id;
  state.name = track->get_name();
  return state;
}

bool PublishTrackStateOf(Song* song, int32_t trackId) {
  TrackState state = makeTrackState(song, trackId);
  return PublishTrackState(state);
}

SceneLayersChanged makeSceneLayersChanged(Song*, int32_t trackId, int32_t sceneId) {
  SceneLayersChanged record;
  record.trackId = trackId;
  record.sceneId = sceneId;
  return record;
}

TrackList makeTrackList(Song* song) {
  TrackList list;
  if (!song) return list;
  for (Track* track : song->tracks) {
    if (!track) continue;
    // Null tracks are skipped for both lists, so equal indexes mean the same track.
    list.tracks.push_back(TrackListEntry{track->id, track->get_name()});
    list.trackIds.push_back(track->id);
  }
  return list;
}

void publishSessionSnapshot(Song* song, AudioServer*) {
  if (!song || !AcquireUiEventBus()) return;
  TrackList list = makeTrackList(song);
  UiEvent listEvent = UiEvent::From(list);
  TryPublishMovedUiEvent(listEvent);
  for (Track* track : song->tracks) {
    if (track) PublishTrackStateOf(song, track->id);
  }
}

void HandleRequestTrackStateCommandCore(const cmd::RequestTrackState& payload, Song* song) {
  PublishTrackStateOf(song, payload.trackId);
}

void HandleRequestCellLayersCommandCore(const cmd::RequestCellLayers& payload,
                                        const MarkSceneLayersDirty& markSceneLayersDirty) {
  if (markSceneLayersDirty) markSceneLayersDirty(payload.trackId, payload.sceneId);
}

}  // namespace tw
