// Scene and scene-chain launch commands: launching, stopping and recording whole rows, editing
// the scene chain and firing it or one of its steps.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/cell_launch_operations.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using R = CoreDispatchResult;

R HandleSceneFire(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SceneFire>();
  if (!p || !ctx.song) return R::kDone;
  if (p->stopSceneChain) ctx.song->set_scene_chain_enabled(false);
  // A step from the MIDI scene cursor is taken now, from what the fires before it left.
  const int scene = p->cursorStep != 0 ? ctx.song->step_midi_scene_cursor(p->cursorStep) : p->sceneIndex;
  ctx.song->fire_scene(scene, p->fromSceneChain != 0, p->recordOnLaunch != 0);
  return R::kDone;
}

R HandleSceneStop(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SceneStop>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  int pending = -1;
  bool fromChain = false;
  if (song.get_pending_scene_change(pending, fromChain) && pending == p->sceneIndex && pending != song.currentScene) {
    // Stopping the row a queued change leads to cancels everything queued, so nothing launches
    // on the next bar.
    {
      std::lock_guard structure(song.structureMutex);
      std::lock_guard queue(song.timedActionMutex);
      song.clear_pending_chain_launch();
      song.clear_timed_actions_locked();
      for (Track* t : song.tracks) {
        if (!t) continue;
        if (t->isTriggeredForPlaying) t->set_triggered_for_playing(false);
        if (t->isTriggeredForRecording) t->set_triggered_for_recording(false);
      }
    }
    song.publish_scene_state();
    return R::kDone;
  }
  const auto onTheRow = [row = p->sceneIndex](const Track* t) {
    const Scene* cell = t ? t->get_current_scene() : nullptr;
    return cell && cell->id == row;
  };
  {
    std::lock_guard lock(song.structureMutex);
    for (Track* t : song.tracks) {
      if (onTheRow(t)) t->stop();
    }
  }
  // A stop leaves a track on its cell, so the published list names the same tracks, and no list
  // of them is made here.
  const std::shared_ptr<const TrackSnapshot> tracks = song.get_track_snapshot();
  for (const Track* t : *tracks) {
    if (onTheRow(t)) ctx.core.publishTrackState_(t->id);
  }
  return R::kDone;
}

// Visits the tracks that take part: the armed ones, unless their cell at the index has its stop
// button off. Walked in the list, without gathering it: the command runs on the core thread.
// Caller holds the structure lock.
template <class Visit>
void ForEachRecordParticipant(Song& song, int index, Visit&& visit) {
  for (Track* t : song.tracks) {
    if (!t || !t->is_armed()) continue;
    if (index >= 0 && static_cast<size_t>(index) < t->scenes.size()) {
      const Scene* cell = t->scenes[static_cast<size_t>(index)];
      if (cell && !cell->StopButtonEnabled.load(std::memory_order_acquire)) continue;
    }
    visit(t);
  }
}

R HandleSceneRecord(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SceneRecord>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  const int index = p->sceneIndex;
  const bool changed = index >= 0 && index != song.currentScene;
  if (changed) {
    song.set_scene_chain_enabled(false);
    song.fire_scene(index, false, false);
  }
  std::lock_guard lock(song.structureMutex);
  bool stopping = false;
  ForEachRecordParticipant(song, index, [&stopping](const Track* t) {
    stopping = stopping || t->isRecording.load() || t->isTriggeredForRecording;
  });
  if (stopping) {
    ForEachRecordParticipant(song, index, [&](Track* t) {
      if (t->isTriggeredForRecording) {
        CancelTrackRecordTriggersCore(&song, t->id);
        t->set_triggered_for_recording(false);
      }
      if (t->isRecording.load()) {
        t->fire(false);
        ctx.core.markTrackStateDirty_(t->id);
      }
    });
  } else if (changed) {
    ForEachRecordParticipant(song, index, [&](Track* t) {
      CancelTrackRecordTriggersCore(&song, t->id);
      const int target = t->playLock.load() ? t->currentSceneIndex.load() : index;
      TimedAction* start = new TimedAction(TimedAction::StartRecording, t->id, target, true);
      if (start == nullptr) return;
      t->pendingCellScene = target;
      t->set_triggered_for_recording(true);
      song.queue_timed_action(start);
    });
  } else {
    ForEachRecordParticipant(song, index, [&](Track* t) {
      if (!t->playLock && index >= 0 && static_cast<size_t>(index) < t->scenes.size()) t->currentSceneIndex = index;
      t->fire(false);
      ctx.core.markTrackStateDirty_(t->id);
    });
  }
  return R::kDone;
}

R HandleSceneChainSetIds(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SceneChainSetIds>();
  if (!p || !p->ids || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  // The new list goes in and the chain before comes out in its place; the record notes the new
  // chain in the room the request made. What the command still holds is freed off this thread.
  std::vector<std::string>& before = *p->ids;
  if (!song.exchange_scene_chain_ids(before)) return R::kDone;
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::SceneChainIds;
  if (p->record) action.newChainIds = std::move(*p->record);
  {
    std::lock_guard lock(song.structureMutex);
    action.newChainIds = song.sceneChainIds;
  }
  action.oldChainIds = std::move(before);
  ctx.loop.history().recordEdit(std::move(action));
  return R::kDone;
}

struct ChainState {
  bool enabled = false;
  bool autoEnabled = false;
  bool loop = false;
  bool recordLoop = false;
  std::string mode;
  int cursor = 0;

  static ChainState Of(Song& song) {
    return {song.get_scene_chain_enabled(),     song.get_scene_chain_auto_enabled(),
            song.get_scene_chain_loop_enabled(), song.get_scene_chain_record_loop_enabled(),
            song.get_scene_chain_auto_mode(),   song.get_scene_chain_cursor()};
  }
  bool operator==(const ChainState&) const = default;
};

R HandleSceneChainSetState(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SceneChainSetState>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  const ChainState before = ChainState::Of(song);
  song.set_scene_chain_state(p->enabled != 0, p->autoEnabled != 0, p->loopEnabled != 0, p->recordLoopEnabled != 0,
                             p->autoMode ? *p->autoMode : std::string(), p->cursor);
  const ChainState after = ChainState::Of(song);
  if (before == after) return R::kDone;
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::SceneChainState;
  action.newChainEnabled = after.enabled;
  action.oldChainEnabled = before.enabled;
  action.newChainAutoEnabled = after.autoEnabled;
  action.oldChainAutoEnabled = before.autoEnabled;
  action.newChainLoop = after.loop;
  action.oldChainLoop = before.loop;
  action.newChainRecordLoop = after.recordLoop;
  action.oldChainRecordLoop = before.recordLoop;
  action.newText = after.mode;
  action.oldText = before.mode;
  action.newInt = after.cursor;
  action.oldInt = before.cursor;
  ctx.loop.history().recordEdit(std::move(action));
  return R::kDone;
}

// Fires the chain at its cursor. While the transport stands still the scene change happens at
// once and the command becomes a transport start in the same pass; while it plays the change
// waits for the next bar.
R FireChainAtCursor(CoreDispatchContext& ctx, CoreCommand& command) {
  Song& song = *ctx.song;
  const bool stopped = song.playState.load(std::memory_order_acquire) != PlayState::kPlaying;
  const int cursor = song.get_scene_chain_cursor();
  const int scene = song.get_scene_chain_entry_scene(cursor);
  if (scene < 0) return R::kDone;
  song.set_scene_chain_enabled(true);
  song.set_scene_chain_auto_enabled(true);
  song.set_scene_chain_paused(false);
  song.set_scene_chain_active_step(cursor, scene);
  song.fire_scene(scene, true, true);
  if (!stopped) return R::kDone;
  song.drain_timed_actions();
  cmd::TransportPlay play;
  play.fromLaunch = 1;
  command = CoreCommand(play);
  return R::kRewritten;
}

R HandleSceneChainFire(CoreDispatchContext& ctx, CoreCommand& command) {
  if (!ctx.song || !command.holds<cmd::SceneChainFire>()) return R::kDone;
  return FireChainAtCursor(ctx, command);
}

R HandleSceneChainFireStep(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SceneChainFireStep>();
  if (!p || !ctx.song) return R::kDone;
  // The step is taken while the transport plays too: firing step n fires step n, not whatever
  // the cursor pointed at.
  ctx.song->set_scene_chain_cursor(p->stepIndex);
  return FireChainAtCursor(ctx, command);
}

}  // namespace

CoreCommandHandler SceneChainLaunchHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::SceneFire>:
      return &HandleSceneFire;
    case kCoreCommandAlternative<cmd::SceneStop>:
      return &HandleSceneStop;
    case kCoreCommandAlternative<cmd::SceneRecord>:
      return &HandleSceneRecord;
    case kCoreCommandAlternative<cmd::SceneChainSetIds>:
      return &HandleSceneChainSetIds;
    case kCoreCommandAlternative<cmd::SceneChainSetState>:
      return &HandleSceneChainSetState;
    case kCoreCommandAlternative<cmd::SceneChainFire>:
      return &HandleSceneChainFire;
    case kCoreCommandAlternative<cmd::SceneChainFireStep>:
      return &HandleSceneChainFireStep;
    default:
      return nullptr;
  }
}

}  // namespace tw
