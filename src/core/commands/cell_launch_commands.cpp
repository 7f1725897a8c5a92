/*
 * Carries out the launch commands of cells and tracks: fire, record, stop, cancel and the
 * stop-button switch. CellTrackLaunchHandlerFor() maps a command's alternative index to a handler,
 * which unpacks the command, finds the track by id and drops the command when there is no such
 * track. The rules for cells and queued triggers come from cell_launch_operations, while
 * whole-track fire and stop act on Track here. Handlers that change a track's launch state mark it
 * dirty, and CellFire can rewrite its command into a transport start.
 */
#include <chrono>
#include <vector>

#include "runtime/log.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "core/commands/cell_launch_operations.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history_recorder.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using R = CoreDispatchResult;

bool IsLinkedRecordMonitor(const Track* track) { return track->is_record_monitor() && track->rmLinkStart; }

// Every other track of the record-monitor link group of `track`.
std::vector<Track*> LinkedRecordMonitorTracks(Song& song, const Track* track) {
  // Leaves out `track` itself; both callers insert it at the front, so the track that was pressed
  // acts first.
  std::vector<Track*> members;
  for (Track* t : *song.get_track_snapshot()) {
    if (t && t != track && IsLinkedRecordMonitor(t)) members.push_back(t);
  }
  return members;
}

int64_t DelayUs(int64_t enqueueUs) {
  // A stamp that is not positive, or that lies in the future, gives 0; stamped at 1000 and read at
  // 1250 gives 250.
  if (enqueueUs <= 0) return 0;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return enqueueUs <= now ? now - enqueueUs : 0;
}

R CellFire(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::CellFire>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  if (p->cancelPending) {
    // A cancel that was asked for in another session is ignored, since its track and scene ids
    // would be applied to the present song.
    if (p->sessionGeneration == song.projectSessionGeneration.load() && p->sceneId >= 0) {
      if (Track* track = song.get_track_by_id(p->trackId)) {
        CancelQueuedCellTriggerCore(&song, track, p->sceneId, p->cancelRecording != 0);
        ctx.core.markTrackStateDirty_(track->id);
      }
    }
    return R::kDone;
  }
  bool startTransport = false;
  bool overdubTurnedOff = false;
  if (!HandleCellFireCommandCore(&song, *p, startTransport, overdubTurnedOff)) return R::kDone;
  ctx.core.markTrackStateDirty_(p->trackId);
  if (overdubTurnedOff) {
    // Finishing a take can switch continuousOverdub off as a side effect, so that change is handed
    // to the recorder as a track toggle.
    ctx.loop.recorder().recordTrackToggle(song.get_track_by_id(p->trackId), TrackSettingParam::kContinuousOverdub, 1, 0,
                                          -1, 0);
  }
  if (!startTransport) return R::kDone;
  // The launch and the transport start happen in the same pass.
  cmd::TransportPlay play;
  play.fromLaunch = 1;
  // This overwrites the command that p was taken from, so p must not be read from here on.
  // kRewritten reports that the command now holds the play request.
  command = CoreCommand(play);
  return R::kRewritten;
}

R CellRecord(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::CellRecord>();
  if (p && HandleCellRecordCommandCore(ctx.song, *p)) ctx.core.markTrackStateDirty_(p->trackId);
  return R::kDone;
}

// False when the event bus refused the event.
bool PublishStopButton(int32_t trackId, int32_t sceneId, bool enabled) {
  CellStopButtonChanged record{trackId, sceneId, enabled};
  UiEvent event = UiEvent::From(record);
  if (TryPublishUiEvent(event)) return true;
  // A refused event still belongs to this function and has to be released.
  ReleaseUiEvent(event);
  return false;
}

// The stop-button switch of one cell. Named after its role: its log line carries the name.
void HandleCellSetStopButtonCommandCore(Song* song, const cmd::CellSetStopButton& p) {
  Track* track = song ? song->get_track_by_id(p.trackId) : nullptr;
  // IsLaunchExcludedTrack() is true for null as well, so the track is known to exist when its
  // scenes are counted.
  if (IsLaunchExcludedTrack(track) || p.sceneId < 0 || static_cast<size_t>(p.sceneId) >= track->scenes.size()) return;
  Scene* cell = track->scenes[static_cast<size_t>(p.sceneId)];
  if (!cell) return;
  const bool enabled = p.enabled != 0;
  if (!enabled) {
    for (const Layer* l : cell->layers) {
      if (l && !l->slotFree) {
        // A cell that holds layers keeps its stop button; the page is told to show it again.
        PublishStopButton(p.trackId, p.sceneId, true);
        return;
      }
    }
  }
  // A false result ends the command: no trigger is cancelled, the cell is not marked edited and no
  // event goes out.
  if (!cell->set_stop_button_enabled(enabled)) return;
  if (!enabled) CancelQueuedCellTriggerCore(song, track, p.sceneId, false);
  song->mark_cell_edited(cell);
  if (!PublishStopButton(p.trackId, p.sceneId, enabled)) {
    TW_LOG(2, 1) << "[CORETHREAD] failed to publish CellStopButtonChanged trackId=" << p.trackId
                 << " sceneId=" << p.sceneId << '\n';
  }
}

R CellSetStopButton(CoreDispatchContext& ctx, CoreCommand& command) {
  if (const auto* p = command.getIf<cmd::CellSetStopButton>()) HandleCellSetStopButtonCommandCore(ctx.song, *p);
  return R::kDone;
}

// The track fire of the track's own button: the scene-chain record pre-arm, the move to the
// song's live scene, then the fire itself (for a whole link group of record-monitor tracks).
void HandleTrackFireCommandCore(CoreDispatchContext& ctx, const cmd::TrackFire& p) {
  TW_LOG(2, 1) << "CORETHREAD TrackFire trackId=" << p.trackId << " reqId=" << p.reqId
               << " internalDelayUs=" << DelayUs(p.enqueueUs) << '\n';
  Song* song = ctx.song;
  Track* track = song ? song->get_track_by_id(p.trackId) : nullptr;
  if (!track) return;
  // The pre-arm comes first: when it takes the press, either by arming the next chain step or by
  // withdrawing such an arm, the track must not fire as well.
  if (TryArmQuantizedRecordForNextSceneChainStepCore(song, track)) {
    ctx.core.markTrackStateDirty_(track->id);
    return;
  }
  const int32_t live = song->currentScene;
  // A track with playLock keeps its own scene. Others follow the live one when they have it: live
  // scene 4 on a track with 4 scenes (0 to 3) is out of range and leaves currentSceneIndex alone.
  if (!track->playLock && !IsLaunchExcludedTrack(track) && live >= 0 &&
      static_cast<size_t>(live) < track->scenes.size()) {
    const int32_t before = track->currentSceneIndex;
    track->currentSceneIndex = live;
    TW_LOG(2, 2) << "[FIRE][ROUTE] trackId=" << track->id << " playLock=0 songLiveScene=" << live
                 << " trackSceneBefore=" << before << " resolvedTargetScene=" << live << '\n';
  }
  if (IsLinkedRecordMonitor(track)) {
    std::vector<Track*> group = LinkedRecordMonitorTracks(*song, track);
    // The group's state is read in full before anything is changed, so that one recording member
    // makes all of them stop. Deciding inside the loop would see flags already altered by stop()
    // or fire().
    bool anyRecording = track->isRecording.load();
    for (const Track* t : group) anyRecording = anyRecording || t->isRecording.load();
    group.insert(group.begin(), track);
    for (Track* t : group) {
      if (anyRecording) {
        t->stop();
      } else {
        t->fire(false);
      }
      ctx.core.markTrackStateDirty_(t->id);
    }
    return;
  }
  track->fire(false);
  ctx.core.markTrackStateDirty_(track->id);
}

R TrackFire(CoreDispatchContext& ctx, CoreCommand& command) {
  if (const auto* p = command.getIf<cmd::TrackFire>()) HandleTrackFireCommandCore(ctx, *p);
  return R::kDone;
}

R TrackCancelRecordTrigger(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackCancelRecordTrigger>();
  Song* song = ctx.song;
  Track* track = (p && song) ? song->get_track_by_id(p->trackId) : nullptr;
  if (!track) return R::kDone;
  // Scene -1 stands for any cell. The call returns false when it found nothing to withdraw, and
  // also for record-monitor and return tracks, which it refuses; the fallback below then clears
  // the trigger directly.
  if (!CancelQueuedCellTriggerCore(song, track, -1, true)) {
    if (track->pendingCellScene < 0) {
      track->cancel_triggered_recording();
    } else {
      ClearTrackLaunchQueueCore(song, track->id);
      track->isTriggeredForPlaying = false;
      track->isTriggeredForRecording = false;
    }
  }
  ctx.core.markTrackStateDirty_(track->id);
  return R::kDone;
}

R TrackStop(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackStop>();
  Song* song = ctx.song;
  Track* track = (p && song) ? song->get_track_by_id(p->trackId) : nullptr;
  if (!track) return R::kDone;
  track->set_resume_source_scene_on_play(false);
  // The queue is emptied before the stop, or a start still waiting there could set the track going
  // again.
  ClearTrackLaunchQueueCore(song, track->id);
  track->isTriggeredForPlaying = false;
  track->isTriggeredForRecording = false;
  if (IsLinkedRecordMonitor(track)) {
    std::vector<Track*> group = LinkedRecordMonitorTracks(*song, track);
    group.insert(group.begin(), track);
    for (Track* t : group) {
      t->stop();
      ctx.core.markTrackStateDirty_(t->id);
    }
    return R::kDone;
  }
  track->stop();
  ctx.core.markTrackStateDirty_(track->id);
  if (track->currentSceneIndex >= 0) ctx.core.markSceneLayersDirty_(track->id, track->currentSceneIndex);
  return R::kDone;
}

}  // namespace

CoreCommandHandler CellTrackLaunchHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::TrackFire>: return &TrackFire;
    case kCoreCommandAlternative<cmd::CellFire>: return &CellFire;
    case kCoreCommandAlternative<cmd::CellRecord>: return &CellRecord;
    case kCoreCommandAlternative<cmd::CellSetStopButton>: return &CellSetStopButton;
    case kCoreCommandAlternative<cmd::TrackCancelRecordTrigger>: return &TrackCancelRecordTrigger;
    case kCoreCommandAlternative<cmd::TrackStop>: return &TrackStop;
    // Null tells the caller that the command has no handler here.
    default: return nullptr;
  }
}

}  // namespace tw
