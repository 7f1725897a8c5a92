/*
 * Decides what a cell fire, a cell record or a scene-chain arm does to a track, and takes waiting
 * triggers back. With a bar-quantised track and a running transport the work becomes TimedActions
 * in the song's queue; otherwise the track is stopped, moved and started at once. The pending
 * scene and the triggered flags on the track mirror what is waiting, so queue and fields have to
 * change together. A new request first clears the track's old queue entries and then sets its own.
 * Layer snapshots are compared to tell whether the audio side has caught up.
 */
#include "core/commands/cell_launch_operations.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "runtime/log.h"
#include "bus/ui_event_publishers.h"
#include "engine/audio_server.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/song/timed_action_list.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// Only a running transport gives bars to wait for; with it stopped, a track set to kOneBar or
// kBars launches at once.
bool IsQuantisedLaunch(const Song& song, const Track& track) {
  return (track.quantizeMode == QuantizeMode::kOneBar || track.quantizeMode == QuantizeMode::kBars) &&
         song.transportRunning.load();
}

bool IsBusy(const Track& track) {
  return track.isPlaying.load() || track.isRecording.load() || track.isTriggeredForPlaying ||
         track.isTriggeredForRecording;
}

bool ValidCellIndex(const Track& track, int32_t scene) {
  return scene >= 0 && static_cast<size_t>(scene) < track.scenes.size();
}

bool HasUsedLayer(const Scene* cell) {
  if (!cell) return false;
  for (const Layer* l : cell->layers) {
    if (l && !l->slotFree) return true;
  }
  return false;
}

// A used layer may still be empty. An audio clip counts from one frame, a MIDI clip from one event
// or with a length other than zero, so a MIDI take without notes is material.
bool HoldsMaterial(const Scene* cell) {
  if (!cell) return false;
  for (const Layer* l : cell->layers) {
    if (!l || l->slotFree) continue;
    if (l->clip && l->clip->frames >= 1) return true;
    if (l->midi && (!l->midi->events.empty() || l->midi->lengthSamples != 0)) return true;
  }
  return false;
}

// Resets the playback of every used layer of the cell at `scene` (nothing for an invalid index).
void ResetCellPlayback(Track& track, int32_t scene) {
  if (!ValidCellIndex(track, scene)) return;
  Scene* cell = track.scenes[static_cast<size_t>(scene)];
  if (!cell) return;
  for (Layer* l : cell->layers) {
    if (!l || l->slotFree) continue;
    l->reset_playback();
    l->playing = false;
  }
}

// A queued action that belongs to a cell command: `cellScene` is the command's scene and
// `recordTrigger` marks a cell-record trigger. Null when the record store is full.
TimedAction* MakeCellAction(int32_t type, int32_t trackId, int32_t scene, int32_t cellScene, bool recordTrigger,
                            int32_t recordMode = 0, int32_t expectedLayerId = -1) {
  auto* action = new TimedAction(type, trackId, scene, true);
  if (action == nullptr) return nullptr;
  action->prearmed = recordTrigger;
  // The scene an action works on and the cell it was queued for can differ: a stop of the take in
  // cell 1 that makes way for a recording in cell 4 has scene 1 and prearmScene 4.
  // CancelQueuedCellTriggerCore() finds the whole group by prearmScene.
  action->prearmScene = cellScene;
  action->prearmMode = recordMode;
  action->prearmLayerId = expectedLayerId;
  return action;
}

void PostTrackRefresh(const Track& track) {
  const int32_t id = track.id;
  PostTrackStateRefreshById(&id);
}

int64_t SteadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t InternalDelayUs(int64_t enqueueUs) {
  if (enqueueUs <= 0) return 0;
  const int64_t now = SteadyNowUs();
  return enqueueUs <= now ? now - enqueueUs : 0;
}

}  // namespace

// True also covers the cases with nothing to check, such as a missing track, an audio engine that
// is not running or a cell other than the track's current one. False means that a layer's snapshot
// is missing or behind.
bool CellLayersReadyToPublish(Song* song, const AudioServer* audio, int32_t trackId, int32_t sceneId) {
  if (!song) return true;
  Track* track = song->get_track_by_id(trackId);
  if (!track || !track->engineActive.load() || sceneId != track->currentSceneIndex) return true;
  if (!audio || !audio->engineEnabled.load() || !audio->streamActive.load()) return true;
  if (!ValidCellIndex(*track, sceneId) || !track->scenes[static_cast<size_t>(sceneId)]) return true;
  const uint64_t epoch = song->transportResetSerial.load();
  const bool songPlays = song->playState.load(std::memory_order_acquire) == 1;
  for (const Layer* l : track->scenes[static_cast<size_t>(sceneId)]->layers) {
    if (!l || l->slotFree) continue;
    if (l->clip) {
      // A snapshot counts as current only when both its phase revision and its transport epoch
      // match. If the song's reset serial has gone from 7 to 8, a snapshot still at 7 makes the
      // cell not ready.
      LayerPlaybackSnapshot snap;
      if (!l->read_audio_playback_snapshot(snap) || snap.phaseRevision != l->get_phase_revision() ||
          snap.transportEpoch != epoch) {
        return false;
      }
    } else if (l->midi && songPlays && track->isPlaying.load() && l->playing && !l->recording) {
      LayerMidiPlaybackSnapshot snap;
      if (!l->read_midi_playback_snapshot(snap) || snap.phaseRevision != l->get_phase_revision() ||
          snap.transportEpoch != epoch) {
        return false;
      }
    }
  }
  return true;
}

// Null counts as excluded, so a false result also proves that the pointer is not null.
bool IsLaunchExcludedTrack(const Track* track) {
  return !track || track->is_return_track() || track->is_record_monitor();
}

bool TrackHasUsedLayers(const Track* track) {
  if (!track) return false;
  for (const Scene* cell : track->scenes) {
    if (HasUsedLayer(cell)) return true;
  }
  return false;
}

void ClearTrackLaunchQueueCore(Song* song, int32_t trackId) {
  if (!song) return;
  if (Track* track = song->get_track_by_id(trackId)) {
    track->pendingCellScene = -1;
    track->pendingRecordScene = -1;
  }
  // The range test relies on the order of the TimedAction types: whatever is numbered from
  // StartPlaying to FireTrack goes. The triggered flags are left as they are, so callers reset
  // those themselves.
  song->remove_timed_actions([trackId](const TimedAction& a) {
    return a.trackId == trackId && a.type >= TimedAction::StartPlaying && a.type <= TimedAction::FireTrack;
  });
}

// Withdraws the waiting play trigger of a cell, or its record trigger when `recording` is set; a
// negative scene names no particular cell. Returns false when nothing queued or pre-armed matched,
// and the track's fields then stay untouched.
bool CancelQueuedCellTriggerCore(Song* song, Track* track, int32_t scene, bool recording) {
  if (!song || IsLaunchExcludedTrack(track)) return false;
  if (scene >= 0) {
    const bool flag = recording ? track->isTriggeredForRecording.load() : track->isTriggeredForPlaying.load();
    const int32_t pending = track->pendingCellScene;
    // A pendingCellScene of -1 names no cell, so the flag alone decides; with 2 pending, a cancel
    // for cell 3 is turned away here.
    if (!flag || (pending != -1 && pending != scene)) return false;
  }
  // A scene-chain arm puts nothing in the queue and sets only fields on the track, so it has to be
  // recognised apart from the actions.
  const bool recordPendingMatch =
      recording && track->pendingRecordScene >= 0 && (scene < 0 || scene == track->pendingRecordScene);
  const int32_t id = track->id;
  bool removedAny = false;
  bool removedCellScoped = false;
  {
    std::lock_guard lock(song->timedActionMutex);
    TimedActionList& queue = song->timedActions;
    for (auto it = queue.begin(); it != queue.end();) {
      TimedAction* a = *it;
      bool match = false;
      if (a && a->trackId == id && a->type != TimedAction::SceneChange) {
        // Actions queued for a cell match by that cell and by kind. Those without one match by
        // type: a plain start only for the track's current scene, a record start only when it is
        // marked prearmed.
        if (a->prearmScene >= 0) {
          match = a->prearmed == recording && (scene < 0 || scene == a->prearmScene);
        } else if (!recording) {
          match = a->type == TimedAction::StartPlaying && a->scene == scene && a->scene == track->currentSceneIndex;
        } else {
          match = a->prearmed && a->type == TimedAction::StartRecording && (scene < 0 || a->scene == scene);
        }
      }
      if (!match) {
        ++it;
        continue;
      }
      removedAny = true;
      removedCellScoped = removedCellScoped || a->prearmScene >= 0;
      delete a;
      it = queue.erase(it);
    }
    // A withdrawn trigger of a running quantised take: the take ends on the next bar unless
    // something else already ends or moves it there.
    if (removedCellScoped && track->isRecording.load() && track->quantizeMode == QuantizeMode::kOneBar &&
        song->transportRunning.load()) {
      // A SceneChange anywhere in the queue, or a stop for this track, already ends the take, and
      // no second stop is queued then.
      bool endsAnyway = false;
      bool restartQueued = false;
      for (const TimedAction* a : queue) {
        if (!a) continue;
        if (a->type == TimedAction::SceneChange) endsAnyway = true;
        if (a->trackId == id && (a->type == TimedAction::StopPlaying || a->type == TimedAction::StopRecording)) {
          endsAnyway = true;
        }
        if (a->trackId == id && a->type == TimedAction::StartRecording) restartQueued = true;
      }
      if (!endsAnyway) {
        const int32_t current = track->currentSceneIndex;
        if (TimedAction* stop = new TimedAction(TimedAction::StopRecording, id, current, true)) {
          // The stop goes to the front and the restart to the back, which keeps the stop ahead of
          // it. An action the list refuses still belongs to this function and is deleted.
          if (!queue.push_front(stop)) delete stop;
        }
        if (track->continuousOverdub && !restartQueued) {
          if (TimedAction* restart = new TimedAction(TimedAction::StartRecording, id, current, true)) {
            if (!queue.push_back(restart)) delete restart;
          }
        }
      }
    }
  }
  if (!removedAny && !recordPendingMatch) return false;
  if (recording) {
    if (recordPendingMatch) track->pendingRecordScene = -1;
    track->isTriggeredForRecording = false;
  } else {
    track->isTriggeredForPlaying = false;
  }
  // The pending cell is shared by both triggers and may only be cleared once neither is waiting.
  if (!track->isTriggeredForPlaying && !track->isTriggeredForRecording) track->pendingCellScene = -1;
  return true;
}

void CancelTrackRecordTriggersCore(Song* song, int32_t trackId) {
  if (!song) return;
  CancelQueuedCellTriggerCore(song, song->get_track_by_id(trackId), -1, true);
  // This has to come second: the call above can queue a new StartRecording for a continuous
  // overdub, and that must go as well, so that the take ends without a restart.
  song->remove_timed_actions([trackId](const TimedAction& a) {
    return a.trackId == trackId && (a.type == TimedAction::StartRecording || a.type == TimedAction::FireTrack);
  });
}

// Returns true when it has used up the press, by arming the next chain scene or by withdrawing an
// earlier arm; on false the caller goes on with a normal fire.
bool TryArmQuantizedRecordForNextSceneChainStepCore(Song* song, Track* track) {
  if (!song || !track || track->playLock || IsLaunchExcludedTrack(track)) return false;
  const bool playing = song->transportRunning.load();
  if (!playing && song->masterClipId < 0) return false;
  if (track->quantizeMode != QuantizeMode::kOneBar && track->quantizeMode != QuantizeMode::kBars) return false;
  const bool chainEnabled = song->get_scene_chain_enabled();
  if (!playing && chainEnabled && track->isTriggeredForRecording && track->pendingRecordScene >= 0) {
    ClearTrackLaunchQueueCore(song, track->id);
    track->isTriggeredForRecording = false;
    TW_LOG(2, 2) << "[SCENE_CHAIN][REC] cancelled-prearmed trackId=" << track->id << " qMode=" << track->quantizeMode
                 << '\n';
    return true;
  }
  if (track->armed == 0 || track->isRecording.load() || track->isTriggeredForRecording) return false;
  const bool trackPlaying = track->isPlaying.load();
  if (playing) {
    // While the song runs, the track must be playing, or be stopped on a cell without material; a
    // stopped track on a filled cell is left to the normal fire.
    const bool idleOnEmptyCell = track->isStopped.load() && !HoldsMaterial(track->get_current_scene());
    if (!trackPlaying && !idleOnEmptyCell) return false;
  } else if (!track->isStopped.load() && (trackPlaying || track->isRecording.load())) {
    return false;
  }
  int32_t target = -1;
  if (playing) {
    target = song->get_scene_chain_next_scene();
  } else if (chainEnabled) {
    target = song->get_scene_chain_entry_scene(song->get_scene_chain_cursor());
  } else {
    return false;
  }
  if (!ValidCellIndex(*track, target)) return false;
  // Clearing comes first because it sets both pending scenes to -1; after the assignments it would
  // wipe out the new arm.
  ClearTrackLaunchQueueCore(song, track->id);
  track->pendingRecordScene = target;
  track->pendingCellScene = target;
  track->isTriggeredForRecording = true;
  TW_LOG(2, 2) << "[SCENE_CHAIN][REC] armed-next-step trackId=" << track->id
               << " currentScene=" << track->currentSceneIndex << " targetScene=" << target
               << " qMode=" << track->quantizeMode << '\n';
  return true;
}

void JoinLiveSceneIfIdleCore(Song* song, Track* track, int32_t scene) {
  if (!song || !track || !song->transportRunning.load() || scene != song->currentScene) return;
  if (track->isRecording.load() || track->isPlaying.load() || track->isTriggeredForPlaying ||
      track->isTriggeredForRecording) {
    return;
  }
  if (!track->playLock) track->currentSceneIndex = scene;
  if (track->quantizeMode == QuantizeMode::kOneBar || track->quantizeMode == QuantizeMode::kBars) {
    TimedAction* start = new TimedAction(TimedAction::StartPlaying, track->id, scene, true);
    if (start == nullptr) return;
    track->isTriggeredForPlaying = true;
    song->queue_timed_action(start);
    track->publish_state();
    return;
  }
  track->isStopped = false;
  track->set_playing(true);
  Scene* cell = track->get_current_scene();
  if (!cell) return;
  for (Layer* l : cell->layers) {
    if (!l || l->slotFree) continue;
    const bool material = (l->clip && l->clip->frames >= 1) ||
                          (l->midi && (!l->midi->events.empty() || l->midi->lengthSamples != 0));
    if (!material) continue;
    l->playing = true;
    if (l->playhead < 0.0f) l->stop_playback();
  }
}

// False means the request was refused and nothing changed; true is also returned when the cell
// cannot be launched and the request has no effect. The two flags report what is left to the
// caller: starting the transport and recording the overdub change.
bool HandleCellFireCommandCore(Song* song, const cmd::CellFire& p, bool& startTransport, bool& overdubTurnedOff) {
  startTransport = false;
  overdubTurnedOff = false;
  if (!song) return false;
  // Only finishRecording is tied to a session: generation 0 or a different one is refused, so a
  // late request cannot end a take in another session.
  if (p.finishRecording &&
      (p.sessionGeneration == 0 || p.sessionGeneration != song->projectSessionGeneration.load())) {
    return false;
  }
  Track* track = song->get_track_by_id(p.trackId);
  if (!track) return false;
  if (IsLaunchExcludedTrack(track) || !ValidCellIndex(*track, p.sceneId)) return true;
  TW_LOG(3, 1) << "CORETHREAD CellFire trackId=" << p.trackId << " sceneId=" << p.sceneId << " reqId=" << p.reqId
               << " internalDelayUs=" << InternalDelayUs(p.enqueueUs) << '\n';
  const int32_t cur = track->currentSceneIndex;
  const bool quantised = IsQuantisedLaunch(*song, *track);
  if (!p.finishRecording) {
    ClearTrackLaunchQueueCore(song, track->id);
    track->isTriggeredForRecording = false;
    if (quantised) {
      TimedAction* start = MakeCellAction(TimedAction::StartPlaying, track->id, p.sceneId, p.sceneId, false);
      if (start == nullptr) return true;
      track->pendingCellScene = p.sceneId;
      track->isTriggeredForPlaying = true;
      song->queue_timed_action(start);
      PostTrackRefresh(*track);
      return true;
    }
    // Read before the flag is cleared, because a waiting play trigger alone makes the track busy
    // and calls for process_stop().
    const bool busy = IsBusy(*track);
    track->isTriggeredForPlaying = false;
    if (busy) track->process_stop(false);
    ResetCellPlayback(*track, cur);
    if (p.sceneId != cur) ResetCellPlayback(*track, p.sceneId);
    track->currentSceneIndex = p.sceneId;
    track->fire(true);
    startTransport = (track->quantizeMode == QuantizeMode::kOneBar || track->quantizeMode == QuantizeMode::kBars) &&
                     !song->transportRunning.load() && track->isPlaying.load();
    return true;
  }
  if (cur != p.sceneId || !track->isRecording.load()) return true;
  if (track->continuousOverdub) {
    track->continuousOverdub = false;
    overdubTurnedOff = true;
  }
  ClearTrackLaunchQueueCore(song, track->id);
  track->isTriggeredForPlaying = false;
  track->isTriggeredForRecording = false;
  if (quantised) {
    TimedAction* stop = new TimedAction(TimedAction::StopRecording, track->id, p.sceneId, true);
    if (stop == nullptr) return true;
    {
      std::lock_guard lock(song->timedActionMutex);
      if (!song->timedActions.push_front(stop)) delete stop;
    }
    track->isTriggeredForRecording = true;
    return true;
  }
  // The master clip is noted first: the take being finished may become it.
  const bool hadMasterClip = song->masterClipId >= 0;
  track->stop_recording();
  track->set_last_fired_scene_id(p.sceneId);
  // Only a song that had a master clip beforehand gets a start request from here, and only if the
  // track has gone from recording into playing.
  startTransport = hadMasterClip && !song->transportRunning.load() && !track->isRecording.load() &&
                   track->isPlaying.load();
  return true;
}

bool HandleCellRecordCommandCore(Song* song, const cmd::CellRecord& p) {
  if (!song || p.recordMode < 0 || p.recordMode > 2) return false;
  if (p.recordMode != 0 &&
      (p.sessionGeneration == 0 || p.sessionGeneration != song->projectSessionGeneration.load())) {
    return false;
  }
  Track* track = song->get_track_by_id(p.trackId);
  if (!track) return false;
  if (IsLaunchExcludedTrack(track) || !ValidCellIndex(*track, p.sceneId) || track->armed == 0) return true;
  Scene* cell = track->scenes[static_cast<size_t>(p.sceneId)];
  if (!cell || !cell->StopButtonEnabled.load(std::memory_order_acquire)) return true;
  const int32_t cur = track->currentSceneIndex;
  const bool recording = track->isRecording.load();
  const bool used = HasUsedLayer(cell);
  // Mode 0 needs an empty cell. Mode 1 needs a used one that is not already being recorded. Mode 2
  // needs the named layer to be recording still in the current cell, so a request that arrives
  // after that take ended does nothing.
  switch (p.recordMode) {
    case 0:
      if (used) return true;
      break;
    case 1:
      if (!used || (recording && p.sceneId == cur)) return true;
      break;
    default: {
      bool expected = false;
      if (p.sceneId == cur && recording && p.expectedLayerId >= 0) {
        for (const Layer* l : cell->layers) {
          if (l && !l->slotFree && l->Id == p.expectedLayerId && l->recording) expected = true;
        }
      }
      if (!expected) return true;
      break;
    }
  }
  if (p.recordMode != 0) {
    // A repeated request for the cell already waiting is dropped, and so is one made while a scene
    // change is pending.
    if (track->isTriggeredForRecording && track->pendingCellScene == p.sceneId) return true;
    int sceneChange = -1;
    bool fromChain = false;
    if (song->get_pending_scene_change(sceneChange, fromChain)) return true;
  }
  ClearTrackLaunchQueueCore(song, track->id);
  track->isTriggeredForPlaying = false;
  track->isTriggeredForRecording = false;
  if (IsQuantisedLaunch(*song, *track)) {
    // Up to three actions, in the order stop, play, record. Recording in cell 1 and asking for
    // empty cell 4 gives all three; mode 2 gives stop and record, since the cell does not change;
    // mode 1 on the current, playing cell gives only the record start.
    TimedAction* actions[3] = {};
    size_t count = 0;
    if (recording) {
      actions[count++] = MakeCellAction(TimedAction::StopRecording, track->id, cur, p.sceneId, true, p.recordMode,
                                        p.expectedLayerId);
    }
    if (p.recordMode == 0 || p.sceneId != cur || (p.recordMode == 1 && !track->isPlaying.load())) {
      actions[count++] = MakeCellAction(TimedAction::StartPlaying, track->id, p.sceneId, p.sceneId, true,
                                        p.recordMode, p.expectedLayerId);
    }
    actions[count++] = MakeCellAction(TimedAction::StartRecording, track->id, p.sceneId, p.sceneId, true,
                                      p.recordMode, p.expectedLayerId);
    // A group the store could not make whole is refused whole.
    if (std::find(actions, actions + count, nullptr) != actions + count) {
      for (size_t i = 0; i < count; ++i) delete actions[i];
      return true;
    }
    {
      // One lock covers the whole group, so that no other holder of the mutex sees part of it.
      std::lock_guard lock(song->timedActionMutex);
      for (size_t i = 0; i < count; ++i) {
        if (!song->timedActions.push_back(actions[i])) delete actions[i];
      }
    }
    track->pendingCellScene = p.sceneId;
    track->isTriggeredForRecording = true;
    PostTrackRefresh(*track);
    return true;
  }
  if (p.recordMode == 2) {
    track->stop_recording();
    track->set_last_fired_scene_id(p.sceneId);
    track->record();
    return true;
  }
  if (p.recordMode == 1 && p.sceneId == cur && track->isPlaying.load()) {
    track->record();
    return true;
  }
  if (IsBusy(*track)) track->process_stop(false);
  ResetCellPlayback(*track, cur);
  if (p.sceneId != cur) ResetCellPlayback(*track, p.sceneId);
  track->pendingCellScene = -1;
  track->currentSceneIndex = p.sceneId;
  if (p.recordMode == 0) {
    track->fire(false);
  } else {
    // fire(true) comes before record() here, and just for kImmediate and kRandomLength with the
    // transport running; otherwise record() is called alone.
    if (song->transportRunning.load() &&
        (track->quantizeMode == QuantizeMode::kImmediate || track->quantizeMode == QuantizeMode::kRandomLength)) {
      track->fire(true);
    }
    track->record();
  }
  return true;
}

}  // namespace tw
