#pragma once
// Track checks the scene launch and scene chain files share. Not for use outside the session
// library's own files.
#include "session/tracks/track.h"

namespace tw {

// A track that scene launches and chains drive: not play-locked, not a record monitor or a
// return track. False for null.
inline bool IsRegularTrack(const Track* t) {
  return t && !t->playLock && !t->is_record_monitor() && !t->is_return_track();
}

// Forgets a record the track had waiting for a scene.
inline void ClearPendingRecordScene(Track* t) {
  t->pendingRecordScene = -1;
  t->pendingCellScene = -1;
  t->isTriggeredForRecording = false;
}

}  // namespace tw
