#include "core/handler_stand_ins.h"

#include <algorithm>
#include <mutex>

#include "core/core_thread.h"
#include "session/song.h"
#include "session/timed_action.h"
#include "session/track.h"

namespace tw {

void CancelQueuedCellTriggerCore(Song* song, Track* track, int32_t sceneIndex, bool recordingTrigger) {
  if (!song || !track || !recordingTrigger) return;
  const int32_t id = track->id;
  song->remove_timed_actions([id, sceneIndex](const TimedAction& a) {
    return a.type == TimedAction::StartRecording && a.trackId == id && (sceneIndex < 0 || a.scene == sceneIndex);
  });
  track->isTriggeredForRecording = false;
}

void CancelTrackRecordTriggersCore(Song* song, int32_t trackId) {
  if (!song) return;
  CancelQueuedCellTriggerCore(song, song->get_track_by_id(trackId), -1, true);
}

void SetTrackArmed(Song* song, Track* track, bool armed) {
  if (!track) return;
  track->set_armed(armed);
  if (!armed) CancelQueuedCellTriggerCore(song, track, -1, true);
}

void SyncTrackPluginsToMonitoring(Track*, int32_t) {}

void CancelPendingPluginLoadsForTrack(CoreThread& core, int32_t trackId) { core.cancelPendingPluginLoadsForTrack_(trackId); }


}  // namespace tw
