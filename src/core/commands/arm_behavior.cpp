// How arming follows the selected track (preference armBehavior).
#include <mutex>

#include "runtime/shared_preferences.h"
#include "core/loop/core_thread.h"
#include "core/commands/cell_launch_operations.h"
#include "core/commands/track_mixer_operations.h"
#include "core/commands/track_monitoring_sync.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

constexpr int kArmExclusive = 1;

// The two values must stay consecutive: the restore path adds 0 or 1 to kSyncDisarmed to choose
// between them, so restoring an armed track passes 256 + 1 = 257.
constexpr int32_t kSyncDisarmed = 256;
constexpr int32_t kSyncArmed = 257;

// The published preference, read without copying the record (the core thread reads it too).
int ArmBehavior() { return SharedPreferencesSnapshot()->armBehavior; }

}  // namespace

void CoreThread::forgetArmFollowTrack_(int32_t trackId) {
  // Only the followed track has anything noted.
  if (followArmSelection.trackId == trackId || followArmSelection.trackId < 0) followArmSelection = FollowArmSelection{};
}

// Once the user changes the arm state of the followed track, leaving it no longer restores the
// noted state, and armStateToPersist returns the real one.
void CoreThread::noteManualArmOfFollowedTrack_(Track* track) {
  if (!track || !song_) return;
  if (ArmBehavior() != kArmFollowSelection) return;
  FollowArmSelection& f = followArmSelection;
  if (!track->selected || f.trackId != track->id) return;
  f.armedByFollow = false;
  f.userChangedWhileFollowed = true;
}

// Keeps an arm that came from following out of the saved state: a track that was disarmed and then
// armed by selection is reported as false until the user changes it by hand.
bool CoreThread::armStateToPersist(int32_t trackId, bool armed) const {
  if (ArmBehavior() != kArmFollowSelection) return armed;
  const FollowArmSelection& f = followArmSelection;
  if (f.trackId != trackId || !f.armedByFollow || f.userChangedWhileFollowed) return armed;
  return f.armedBeforeNoted ? f.armedBefore : armed;
}

void CoreThread::applyArmBehaviorOnSelect_(Track* track) {
  if (!song_) return;
  const int mode = ArmBehavior();
  FollowArmSelection& f = followArmSelection;
  std::lock_guard lock(song_->structureMutex);

  if (mode == kArmFollowSelection) {
    // The track being left is settled first, also when the selection becomes empty. Clearing the
    // record here makes alreadyFollowed false for the new track, so its own earlier state gets
    // noted.
    if (f.trackId >= 0 && (!track || f.trackId != track->id)) {
      const int32_t followed = f.trackId;
      Track* previous = song_->get_track_by_id(followed);
      if (previous && f.armedByFollow && !f.userChangedWhileFollowed && f.armedBeforeNoted) {
        const bool restored = f.armedBefore;
        SetTrackArmed(song_, previous, restored);
        SyncTrackPluginsToMonitoring(previous, kSyncDisarmed + (restored ? 1 : 0));
        markTrackStateDirty_(followed);
      }
      forgetArmFollowTrack_(followed);
    }
    if (!track) return;
    if (track->is_return_track()) {
      f = FollowArmSelection{};
      return;
    }
    const bool wasArmed = track->is_armed();
    if (!wasArmed) {
      track->set_armed(true);
      SyncTrackPluginsToMonitoring(track, kSyncArmed);
      markTrackStateDirty_(track->id);
    }
    // Selecting the same track again must not note wasArmed: following has already armed it, so
    // true would replace the state it had before.
    const bool alreadyFollowed = f.trackId == track->id && f.armedBeforeNoted;
    if (!alreadyFollowed) {
      f.armedBeforeNoted = true;
      f.armedBefore = wasArmed;
    }
    f.armedByFollow = true;
    f.userChangedWhileFollowed = false;
    f.trackId = track->id;
    f.track = track;
    return;
  }

  // In the other modes the record is dropped without restoring the track, which keeps its present
  // arm state.
  if (f.trackId >= 0) forgetArmFollowTrack_(f.trackId);
  // MANUAL stops here.
  if (mode != kArmExclusive || !track) return;
  if (!track->is_return_track() && !track->is_armed()) {
    track->set_armed(true);
    SyncTrackPluginsToMonitoring(track, kSyncArmed);
    markTrackStateDirty_(track->id);
  }
  // A selected return track is not armed itself, but the other armed tracks are still disarmed.
  for (Track* other : song_->tracks) {
    if (!other || other == track || other->is_return_track() || !other->is_armed()) continue;
    other->set_armed(false);
    CancelQueuedCellTriggerCore(song_, other, -1, true);
    SyncTrackPluginsToMonitoring(other, kSyncDisarmed);
    markTrackStateDirty_(other->id);
  }
}

}  // namespace tw
