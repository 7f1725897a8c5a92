// The default side of the scene launch seam: scene and chain operations queue their actions in
// the Song's timed-action queue and stop tracks through the tracks' launch operations.
#include <mutex>
#include <utility>

#include "session/song/scene_launch_hooks.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/song/timed_action_list.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

int32_t TimedTypeOf(SceneTimedActionKind kind) {
  switch (kind) {
    case SceneTimedActionKind::StopRecording:
      return TimedAction::StopRecording;
    case SceneTimedActionKind::StartRecording:
      return TimedAction::StartRecording;
    case SceneTimedActionKind::FireTrack:
      return TimedAction::FireTrack;
    // Shares its result with default, so a value outside the enum also becomes a scene change.
    case SceneTimedActionKind::SceneChange:
    default:
      return TimedAction::SceneChange;
  }
}

// Null when the record store is full (the action is refused).
TimedAction* MakeTimedAction(const SceneTimedActionRequest& r) {
  // A scene change belongs to no track, so the request's trackId is not passed on.
  TimedAction* a = r.kind == SceneTimedActionKind::SceneChange ? new TimedAction(TimedAction::SceneChange, r.scene)
                                                               : new TimedAction(TimedTypeOf(r.kind), r.trackId, r.scene);
  if (a == nullptr) return nullptr;
  a->fromSceneChain = r.fromSceneChain;
  a->prearmed = r.prearmed;
  // Set for prearmed requests alone: a prearmScene of 0 or more marks an action that targets a
  // cell, and SceneClearQueueForLaunch tests for it.
  if (r.prearmed) a->prearmScene = r.scene;
  a->overdubRestart = r.overdubRestart;
  a->wasRecording = r.wasRecording;
  a->recordIfUnarmed = r.recordIfUnarmed;
  a->recordIfCellNotEmpty = r.recordIfCellNotEmpty;
  return a;
}

}  // namespace

void SceneQueueAction(Song& song, const SceneTimedActionRequest& request) {
  const SceneLaunchHooks& hooks = GetSceneLaunchHooks();
  if (hooks.queueAction) {
    hooks.queueAction(song, request);
    return;
  }
  song.queue_timed_action(MakeTimedAction(request));
}

// Both locks are held from the walk over the tracks to the clearing, so the triggers dropped match
// the actions deleted. Code that needs both locks must take structureMutex first, as here, or two
// threads could each wait for the other.
void SceneClearQueueForLaunch(Song& song) {
  const SceneLaunchHooks& hooks = GetSceneLaunchHooks();
  if (hooks.clearQueueForSceneLaunch) {
    hooks.clearQueueForSceneLaunch(song);
    return;
  }
  std::lock_guard structure(song.structureMutex);
  std::lock_guard queue(song.timedActionMutex);
  for (Track* t : song.tracks) {
    // A track with a record waiting for a scene keeps its triggers, although its queued actions
    // are deleted with the rest.
    if (!t || !(t->isTriggeredForPlaying || t->isTriggeredForRecording) || t->pendingRecordScene >= 0) continue;
    bool dropsPrepared = false;
    for (const TimedAction* a : song.timedActions) {
      if (!a || a->type == TimedAction::SceneChange || a->trackId != t->id) continue;
      // An action counts as prepared when it is prearmed or when it is what the track's trigger
      // waits for. A queued StartPlaying counts for a track triggered for playing; a plain
      // StopRecording does not, unless the track is also triggered for recording.
      if (a->prearmed || a->prearmScene >= 0 || (a->type == TimedAction::StartPlaying && t->isTriggeredForPlaying) ||
          (a->type == TimedAction::StopRecording && t->isTriggeredForRecording)) {
        dropsPrepared = true;
        break;
      }
    }
    // A trigger with no prepared action behind it does not depend on the queue and stays.
    if (!dropsPrepared) continue;
    t->isTriggeredForPlaying = false;
    t->isTriggeredForRecording = false;
    t->pendingCellScene = -1;
  }
  // Deleting under the lock of the walk means no action can slip in between and vanish without its
  // track having been looked at.
  song.clear_timed_actions_locked();
}

void SceneDeleteChainActions(Song& song) {
  const SceneLaunchHooks& hooks = GetSceneLaunchHooks();
  if (hooks.deleteSceneChainActions) {
    hooks.deleteSceneChainActions(song);
    return;
  }
  song.remove_timed_actions([](const TimedAction& a) { return a.fromSceneChain; });
}

PendingSceneChangeInfo ScenePendingChange(Song& song) {
  const SceneLaunchHooks& hooks = GetSceneLaunchHooks();
  if (hooks.pendingSceneChange) return hooks.pendingSceneChange(song);
  PendingSceneChangeInfo info;
  info.pending = song.get_pending_scene_change(info.scene, info.fromSceneChain);
  // Gives callers -1 whatever the query left in scene when nothing is pending.
  if (!info.pending) info.scene = -1;
  return info;
}

void SceneRunActionsNow(Song& song, const std::vector<SceneTimedActionRequest>& actions) {
  const SceneLaunchHooks& hooks = GetSceneLaunchHooks();
  if (hooks.runActionsNow) {
    hooks.runActionsNow(song, actions);
    return;
  }
  TimedActionList& list = song.timedActionsNow;
  for (const SceneTimedActionRequest& r : actions) {
    // A list that refuses the action has not taken it over, so it is deleted here; a refused or
    // null action does not stop the others from running.
    if (TimedAction* a = MakeTimedAction(r); a != nullptr && !list.push_back(a)) delete a;
  }
  song.process_timed_queue_actions_(list);
}

// Separates the launch's own actions from those already queued, so that the launch runs on this
// beat and the others still wait for the bar. With A and B queued, the launch queueing C and both
// helper lists empty at the start, C runs now and the queue holds A, B again.
void SceneLaunchFromChainNow(Song& song, int scene) {
  const SceneLaunchHooks& hooks = GetSceneLaunchHooks();
  if (hooks.launchSceneFromChainNow) {
    hooks.launchSceneFromChainNow(song, scene);
    return;
  }
  // Lists of the song's own, with the queue's room: taking the queue apart allocates nothing.
  TimedActionList& earlier = song.timedActionsAside;
  TimedActionList& launch = song.timedActionPass;
  {
    std::lock_guard lock(song.timedActionMutex);
    // With the earlier actions set aside, a launch that clears the queue, as
    // SceneClearQueueForLaunch does, cannot delete them. The lock ends with this block because the
    // queue operations take it themselves.
    earlier.swap(song.timedActions);
  }
  song.fire_scene(scene, true, true);
  {
    std::lock_guard lock(song.timedActionMutex);
    launch.swap(song.timedActions);
    // The actions queued before the beat wait for the next bar, ahead of anything queued since.
    earlier.append_all(song.timedActions);
    song.timedActions.swap(earlier);
  }
  // Runs after the lock is released and the queue is restored, so actions queued during the pass
  // join the earlier ones.
  song.process_timed_queue_actions_(launch);
}

void SceneStopTrackRecording(Track& track) {
  const SceneLaunchHooks& hooks = GetSceneLaunchHooks();
  if (hooks.stopRecording) {
    hooks.stopRecording(track);
    return;
  }
  track.stop_recording();
}

void SceneStopTrackKeepPlaying(Track& track) {
  const SceneLaunchHooks& hooks = GetSceneLaunchHooks();
  if (hooks.stopAndKeepPlaying) {
    hooks.stopAndKeepPlaying(track);
    return;
  }
  // The stop comes first so that the track ends up set to playing; the other order would finish on
  // the stop.
  track.process_stop(false);
  track.set_playing(true);
}

}  // namespace tw
