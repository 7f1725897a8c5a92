#include "core/ui_snapshot_builders.h"

#include <mutex>

#include "core/bus/ui_buses.h"
#include "core/bus/ui_event_publishers.h"
#include "session/song.h"
#include "session/track.h"

namespace tw {

TrackState makeTrackState(Song* song, int32_t trackId) {
  TrackState state;
  state.trackId = -1;
  if (!song) return state;
  std::lock_guard<std::recursive_mutex> lock(song->structureMutex);
  Track* track = song->get_track_by_id(trackId);
  if (!track) return state;
  state.trackId = track->id;
  std::lock_guard<std::mutex> nameLock(track->nameMutex);
  state.name = track->name;
  return state;
}

SceneLayersChanged makeSceneLayersChanged(Song* song, int32_t trackId, int32_t sceneId) {
  SceneLayersChanged record;
  record.trackId = trackId;
  record.sceneId = sceneId;
  (void)song;
  return record;
}

TrackList makeTrackList(Song* song) {
  TrackList list;
  if (!song) return list;
  for (Track* track : song->tracks) {
    if (!track) continue;
    TrackListEntry entry;
    entry.trackId = track->id;
    {
      std::lock_guard<std::mutex> nameLock(track->nameMutex);
      entry.name = track->name;
    }
    list.tracks.push_back(std::move(entry));
    list.trackIds.push_back(track->id);
  }
  return list;
}

void publishSessionSnapshot(Song* song) {
  if (!song || !AcquireUiEventBus()) return;
  TrackList list = makeTrackList(song);
  UiEvent listEvent = UiEvent::From(list);
  PublishUiEvent(listEvent);
  for (Track* track : song->tracks) {
    if (!track) continue;
    TrackState state = makeTrackState(song, track->id);
    PublishTrackState(state);
  }
}

}  // namespace tw
