// How arming follows the selected track (preference armBehavior).
#include <mutex>

#include "runtime/preferences.h"
#include "core/loop/core_thread.h"
#include "core/commands/cell_launch_operations.h"
#include "core/commands/track_mixer_operations.h"
#include "core/commands/track_monitoring_sync.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

constexpr int kArmExclusive = 1;

constexpr int32_t kSyncDisarmed = 256;
constexpr int32_t kSyncArmed = 257;

}  // namespace

void CoreThread::forgetArmFollowTrack_(int32_t trackId) {
  FollowArmSelection& f = followArmSelection;
  f.armedBeforeFollow.erase(trackId);
  f.armedByFollow.erase(trackId);
  f.userChangedWhileFollowed.erase(trackId);
  if (f.trackId == trackId) {
    f.trackId = -1;
    f.track = nullptr;
  }
}

void CoreThread::noteManualArmOfFollowedTrack_(Track* track) {
  if (!track || !song_) return;
  if (GetPreferencesSnapshot().armBehavior != kArmFollowSelection) return;
  FollowArmSelection& f = followArmSelection;
  if (!track->selected || f.trackId != track->id) return;
  f.armedByFollow.erase(track->id);
  f.userChangedWhileFollowed.insert(track->id);
}

bool CoreThread::armStateToPersist(int32_t trackId, bool armed) const {
  if (GetPreferencesSnapshot().armBehavior != kArmFollowSelection) return armed;
  const FollowArmSelection& f = followArmSelection;
  if (f.trackId != trackId || f.armedByFollow.count(trackId) == 0 || f.userChangedWhileFollowed.count(trackId) != 0) {
    return armed;
  }
  const auto remembered = f.armedBeforeFollow.find(trackId);
  return remembered == f.armedBeforeFollow.end() ? armed : remembered->second;
}

void CoreThread::applyArmBehaviorOnSelect_(Track* track) {
  if (!song_) return;
  const int mode = GetPreferencesSnapshot().armBehavior;
  FollowArmSelection& f = followArmSelection;
  std::lock_guard lock(song_->structureMutex);

  if (mode == kArmFollowSelection) {
    if (f.trackId >= 0 && (!track || f.trackId != track->id)) {
      const int32_t followed = f.trackId;
      Track* previous = song_->get_track_by_id(followed);
      const auto remembered = f.armedBeforeFollow.find(followed);
      if (previous && f.armedByFollow.count(followed) != 0 && f.userChangedWhileFollowed.count(followed) == 0 &&
          remembered != f.armedBeforeFollow.end()) {
        const bool restored = remembered->second;
        SetTrackArmed(song_, previous, restored);
        SyncTrackPluginsToMonitoring(previous, kSyncDisarmed + (restored ? 1 : 0));
        markTrackStateDirty_(followed);
      }
      forgetArmFollowTrack_(followed);
    }
    if (!track) return;
    if (track->is_return_track()) {
      f.trackId = -1;
      f.track = nullptr;
      return;
    }
    const bool wasArmed = track->is_armed();
    if (!wasArmed) {
      track->set_armed(true);
      SyncTrackPluginsToMonitoring(track, kSyncArmed);
      markTrackStateDirty_(track->id);
    }
    const bool alreadyFollowed = f.trackId == track->id && f.armedBeforeFollow.count(track->id) != 0;
    if (!alreadyFollowed) f.armedBeforeFollow[track->id] = wasArmed;
    f.armedByFollow.insert(track->id);
    f.userChangedWhileFollowed.erase(track->id);
    f.trackId = track->id;
    f.track = track;
    return;
  }

  if (f.trackId >= 0) forgetArmFollowTrack_(f.trackId);
  // MANUAL stops here.
  if (mode != kArmExclusive || !track) return;
  if (!track->is_return_track() && !track->is_armed()) {
    track->set_armed(true);
    SyncTrackPluginsToMonitoring(track, kSyncArmed);
    markTrackStateDirty_(track->id);
  }
  for (Track* other : song_->tracks) {
    if (!other || other == track || other->is_return_track() || !other->is_armed()) continue;
    other->set_armed(false);
    CancelQueuedCellTriggerCore(song_, other, -1, true);
    SyncTrackPluginsToMonitoring(other, kSyncDisarmed);
    markTrackStateDirty_(other->id);
  }
}

}  // namespace tw
