// Undo, redo and history jumps. One step undoes a single record, or the whole run of records
// that share a gesture id (a slider gesture, a multi-track toggle, a batch of layer additions and
// removals); a jump does several steps in one command and publishes once at the end.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "core/commands/track_id_follow.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/history_record_retirement.h"
#include "core/history/session_history.h"
#include "core/history/session_history_apply.h"
#include "core/history/session_history_apply_internal.h"
#include "core/history/session_history_operations.h"
#include "core/history/session_history_recorder.h"
#include "core/history/session_undo_commands.h"
#include "core/commands/warp_state_commands.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

using K = SessionHistoryKind;
using Stack = SessionHistory::Stack;

// What one command gathers while its steps run.
struct HistoryRun {
  bool redo = false;
  bool jump = false;
  bool layerBatchPending = false;
  bool structurePending = false;
  bool mappingPending = false;
};

void PublishStructureChanged(const char* reason) {
  SessionStructureChanged event;
  event.reason = reason;
  if (UiEventBusRef bus = AcquireUiEventBus()) bus->tryPush(event);
}

void PublishMappingListChanged(Song* song) {
  MidiMapListChanged event;
  event.projectSessionGeneration = song ? song->projectSessionGeneration.load() : 0;
  if (UiEventBusRef bus = AcquireUiEventBus()) bus->tryPush(event);
}

// A record that may succeed later stays on its stack when it fails.
bool KeptWhenFailing(uint32_t kind) { return kind == K::MidiMappingEdit || (kind >= K::ClipRemove && kind <= K::RmTakeRemove); }

// True when an active layer of the session carries `material`, in the sense the master clip
// repair gives it: an audio clip's id, or a MIDI layer's id when it holds notes.
bool SessionHasMaterial(Song* song, int32_t material) {
  std::lock_guard lock(song->structureMutex);
  return song->take_material_census(material).soughtFound;
}

// Gives the song back the master clip a structural record noted, when its material is in the
// session again; the repair that follows keeps it. Without a note, or with the material gone,
// the repair alone decides. A song left without a master also gets the noted tempo back, which
// the repair of an emptied song had reset.
void RestoreNotedTempo(CoreThread& core, Song* song, double tempo, double baseTempo) {
  if (!std::isfinite(tempo) || tempo <= 0.0 || !std::isfinite(baseTempo) || baseTempo <= 0.0) return;
  song->songTempo = baseTempo;
  if (std::fabs(song->get_bpm() - tempo) <= 0.001) return;
  song->set_bpm(tempo);
  core.requestWarpRendersAfterTempoChange_();
  const double bpm = song->get_bpm();
  PublishTempoChanged(&bpm);
}

void RestoreNotedMasterClip(CoreThread& core, Song* song, int32_t noted, double tempo, double baseTempo) {
  if (noted < 0 || song->masterClipId == noted || !SessionHasMaterial(song, noted)) return;
  const bool hadNone = song->masterClipId < 0;
  song->masterClipId = noted;
  PublishMasterClipChanged(&noted);
  if (!hadNone) return;
  RestoreNotedTempo(core, song, tempo, baseTempo);
}

// After the repair: a step back to a session that had no master clip gives back the tempo it had,
// which the repair resets when the master's material leaves.
void RestoreNotedTempoWithoutMaster(CoreThread& core, Song* song, int32_t noted, double tempo, double baseTempo) {
  if (noted != -1 || song->masterClipId >= 0) return;
  RestoreNotedTempo(core, song, tempo, baseTempo);
}

bool InTrackList(Song* song, Track* track) {
  return std::find(song->tracks.begin(), song->tracks.end(), track) != song->tracks.end();
}

bool GroupMemberValid(Song* song, const SessionHistoryAction& a) {
  const auto trackOf = [&]() -> Track* {
    if (a.track) return InTrackList(song, a.track) ? a.track : nullptr;
    return song->get_track_by_id(a.trackId);
  };
  const auto layerOf = [&](Track* track) -> Layer* {
    if (!track || a.sceneIndex < 0 || static_cast<size_t>(a.sceneIndex) >= track->scenes.size()) return nullptr;
    return findCellLayer(track->scenes[static_cast<size_t>(a.sceneIndex)], a.layer, a.layerId);
  };
  switch (a.kind) {
    case K::TrackSetting:
      // Continuous overdub over several tracks, and a monitoring request's style and behaviour.
      switch (static_cast<TrackSettingParam>(a.trackSettingParam)) {
        case TrackSettingParam::kContinuousOverdub:
        case TrackSettingParam::kMonitorStyle:
        case TrackSettingParam::kMonitorAutoBehavior: return trackOf() != nullptr;
        default: return false;
      }
    case K::LayerMixValue:
    case K::LayerTimingValue:
      return layerOf(trackOf()) != nullptr;
    case K::TrackMixValue: {
      if (!trackOf()) return false;
      const auto param = static_cast<TrackMixParam>(a.trackMixParam);
      if (param == TrackMixParam::kEq && a.extraIndex > 2) return false;
      if (param == TrackMixParam::kFxSend && a.extraIndex > 3) return false;
      return true;
    }
    case K::MasterValue:
      if (!song->master) return false;
      if (a.masterParam == 2 && a.extraIndex > 3) return false;
      if (a.masterParam == 3 && a.extraIndex > 5) return false;
      return true;
    case K::TempoValue:
      return true;
    case K::MetronomeVolume:
      return song->metro != nullptr;
    case K::LayerRestore: {
      Layer* layer = layerOf(trackOf());
      if (!isLayerKeptForHistory(layer)) return false;
      return !layer->clip || song->get_AudioClip(layer->clip->id) == layer->clip;
    }
    case K::LayerRemove:
      return isLayerActive(layerOf(trackOf()));
    case K::PluginParameter:
      return HistoryPluginStillInSlot(song, a);
    default:
      return false;
  }
}

// The step at the top of `stack`: how many records it spans.
size_t TopStepSize(const SessionHistoryStack& stack) {
  if (stack.empty()) return 0;
  const uint64_t id = stack.back().gestureId;
  if (id == 0) return 1;
  size_t n = 0;
  for (size_t i = stack.size(); i > 0 && stack[i - 1].gestureId == id; --i) ++n;
  return n;
}

size_t CountSteps(const SessionHistoryStack& stack) {
  size_t steps = 0;
  size_t i = stack.size();
  while (i > 0) {
    const uint64_t id = stack[i - 1].gestureId;
    --i;
    if (id != 0) {
      while (i > 0 && stack[i - 1].gestureId == id) --i;
    }
    ++steps;
  }
  return steps;
}

// Runs single steps and group steps until `steps` are done or one stops the walk.
void RunSteps(CoreDispatchContext& ctx, HistoryRun& run, int steps) {
  SessionHistory& history = ctx.loop.history();
  CoreThread& core = ctx.core;
  const char* reason = run.redo ? "session-redo" : "session-undo";
  for (int done = 0; done < steps; ++done) {
    Song* song = core.song();
    SessionHistoryStack& source = run.redo ? history.redoStack() : history.undoStack();
    SessionHistoryStack& target = run.redo ? history.undoStack() : history.redoStack();
    if (!song || source.empty()) return;
    // A step before this one in the same jump may have renumbered the tracks.
    if (done > 0) FollowRenumberedTracks(core, ctx.loop);

    if (source.back().gestureId != 0) {
      const size_t sourceBefore = source.size();
      const size_t targetBefore = target.size();
      if (!undoRedoLayerBatch(ctx, run.redo, run.layerBatchPending)) return;
      if (source.size() >= sourceBefore || target.size() <= targetBefore) return;
      continue;
    }

    SessionHistoryAction record = source.takeBack();
    const int32_t masterBefore = song->masterClipId;
    const double tempoBefore = song->get_bpm();
    const double baseTempoBefore = song->songTempo;
    SessionHistoryAction opposite;
    if (!applySessionHistoryAction(core, record, opposite)) {
      if (KeptWhenFailing(record.kind)) {
        source.push_back(std::move(record));
      } else {
        TW_LOG(2, 2) << "[HISTORY] " << reason << " step failed; record dropped kind=" << record.kind << '\n';
        LeaveSharedKeptLayer(history.undoStack(), history.redoStack(), record);
        RetireHistoryRecord(record);
        history.publishUndoRedoState();
      }
      RetireHistoryRecord(opposite);
      return;
    }
    // The applied record now only holds what the session no longer needs.
    const bool structural = SessionHistory::isStructuralKind(record.kind);
    const bool cells = SessionHistory::changesCellsInPlace(record);
    const int32_t notedMaster = record.masterClipBefore;
    const double notedTempo = record.tempoBefore;
    const double notedBaseTempo = record.baseTempoBefore;
    RetireHistoryRecord(record);
    if (structural) {
      RestoreNotedMasterClip(core, song, notedMaster, notedTempo, notedBaseTempo);
      MaterialEditMasterClipRepair(core, reason);
      RestoreNotedTempoWithoutMaster(core, song, notedMaster, notedTempo, notedBaseTempo);
      opposite.masterClipBefore = masterBefore;
      opposite.tempoBefore = tempoBefore;
      opposite.baseTempoBefore = baseTempoBefore;
    }
    // The opposite names the cells the step changed, as the step found them.
    if (cells) {
      MarkRecordCellsEdited(*song, opposite);
    } else {
      song->bump_edit_revision_outside_cells();
    }
    const uint32_t oppositeKind = opposite.kind;
    history.pushSessionHistoryAction(run.redo ? Stack::Undo : Stack::Redo, std::move(opposite));
    if (oppositeKind == K::MidiMappingEdit) {
      if (run.jump) {
        run.mappingPending = true;
      } else {
        PublishMappingListChanged(song);
      }
    } else if (run.jump) {
      run.structurePending = true;
    } else {
      core.clearPendingUiSnapshotDirtyForStructureChange_(reason);
      PublishStructureChanged(reason);
    }
  }
}

void RunHistoryCommand(CoreDispatchContext& ctx, bool redo, int steps, bool jump) {
  SessionHistory& history = ctx.loop.history();
  HistoryRun run;
  run.redo = redo;
  run.jump = jump;
  if (jump) history.setBatch(true);
  RunSteps(ctx, run, steps);
  if (!jump) return;
  history.setBatch(false);
  Song* song = ctx.core.song();
  if (run.structurePending || run.layerBatchPending) {
    const char* reason = redo ? "session-history-jump-redo" : "session-history-jump-undo";
    ctx.core.clearPendingUiSnapshotDirtyForStructureChange_(reason);
    PublishStructureChanged(reason);
  }
  if (run.mappingPending) PublishMappingListChanged(song);
  history.publishUndoRedoState();
}

CoreDispatchResult HandleSessionUndo(CoreDispatchContext& ctx, CoreCommand&) {
  RunHistoryCommand(ctx, false, 1, false);
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleSessionRedo(CoreDispatchContext& ctx, CoreCommand&) {
  RunHistoryCommand(ctx, true, 1, false);
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleSessionHistoryJump(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SessionHistoryJump>();
  if (!p) return CoreDispatchResult::kDone;
  SessionHistory& history = ctx.loop.history();
  Song* song = ctx.core.song();
  const SessionHistoryStack& source = p->redo ? history.redoStack() : history.undoStack();
  const bool fresh = song && p->steps >= 1 && p->steps <= 128 &&
                     song->projectSessionGeneration.load() == p->sessionGeneration &&
                     history.revision() == p->revision;
  if (!fresh || CountSteps(source) < static_cast<size_t>(p->steps)) {
    // A stale or oversized jump changes nothing; the fresh state lets the page offer the list again.
    history.publishUndoRedoState();
    return CoreDispatchResult::kDone;
  }
  RunHistoryCommand(ctx, p->redo, p->steps, true);
  return CoreDispatchResult::kDone;
}

}  // namespace

bool undoRedoLayerBatch(CoreDispatchContext& ctx, bool redo, bool& layerBatchPending) {
  CoreThread& core = ctx.core;
  Song* song = core.song();
  if (!song) return false;
  SessionHistory& history = ctx.loop.history();
  SessionHistoryStack& source = redo ? history.redoStack() : history.undoStack();
  if (source.empty()) return false;
  const uint64_t group = source.back().gestureId;
  if (group == 0) return false;
  const size_t size = TopStepSize(source);

  bool layerBatch = false;
  {
    std::lock_guard lock(song->structureMutex);
    for (size_t i = 0; i < size; ++i) {
      const SessionHistoryAction& member = source[source.size() - 1 - i];
      if (!GroupMemberValid(song, member)) return false;
      layerBatch = layerBatch || member.kind == K::LayerRestore || member.kind == K::LayerRemove;
    }
  }

  std::vector<SessionHistoryAction> applied;
  std::vector<SessionHistoryAction> opposites;
  applied.reserve(size);
  opposites.reserve(size);
  bool failed = false;
  const int32_t masterBefore = song->masterClipId;
  const double tempoBefore = song->get_bpm();
  const double baseTempoBefore = song->songTempo;
  while (!source.empty() && source.back().gestureId == group) {
    applied.push_back(source.takeBack());
    SessionHistoryAction opposite;
    if (!applySessionHistoryAction(core, applied.back(), opposite)) {
      RetireHistoryRecord(opposite);
      failed = true;
      break;
    }
    opposites.push_back(std::move(opposite));
  }

  if (failed) {
    // Revert the part already applied, newest first. What these throwaway records hold belongs to
    // the records pushed back below, so discarding them must free nothing.
    for (size_t i = opposites.size(); i > 0; --i) {
      SessionHistoryAction throwaway;
      if (!applySessionHistoryAction(core, opposites[i - 1], throwaway)) {
        TW_LOG(1, 1) << "[HISTORY] group rollback could not revert kind=" << opposites[i - 1].kind << '\n';
      }
      ForgetHistoryActionResources(throwaway);
      RetireHistoryRecord(throwaway);
    }
    // The opposites' own objects are back in the session (or owned by the records below).
    for (SessionHistoryAction& opposite : opposites) {
      ForgetHistoryActionResources(opposite);
      RetireHistoryRecord(opposite);
    }
    opposites.clear();
    for (size_t i = applied.size(); i > 0; --i) source.push_back(std::move(applied[i - 1]));
    history.publishUndoRedoState();
    return true;
  }

  // The group's first record (applied last) was made before the others: its note is the master
  // clip before the whole edit.
  const int32_t notedMaster = applied.empty() ? SessionHistoryAction::kNoMasterClipNote : applied.back().masterClipBefore;
  const double notedTempo = applied.empty() ? 0.0 : applied.back().tempoBefore;
  const double notedBaseTempo = applied.empty() ? 0.0 : applied.back().baseTempoBefore;
  for (SessionHistoryAction& record : applied) RetireHistoryRecord(record);
  applied.clear();
  song->bump_edit_revision_outside_cells();
  for (const SessionHistoryAction& opposite : opposites) {
    if (SessionHistory::changesCellsInPlace(opposite)) MarkRecordCellsEdited(*song, opposite);
  }
  for (SessionHistoryAction& opposite : opposites) {
    if (layerBatch && SessionHistory::isStructuralKind(opposite.kind)) {
      opposite.masterClipBefore = masterBefore;
      opposite.tempoBefore = tempoBefore;
      opposite.baseTempoBefore = baseTempoBefore;
    }
    history.pushSessionHistoryAction(redo ? Stack::Undo : Stack::Redo, std::move(opposite));
  }
  const char* batchReason = redo ? "session-redo-layer-batch" : "session-undo-layer-batch";
  if (layerBatch) {
    RestoreNotedMasterClip(core, song, notedMaster, notedTempo, notedBaseTempo);
    MaterialEditMasterClipRepair(core, batchReason);
    RestoreNotedTempoWithoutMaster(core, song, notedMaster, notedTempo, notedBaseTempo);
  }
  if (layerBatch && !history.isBatch()) core.clearPendingUiSnapshotDirtyForStructureChange_(batchReason);
  if (history.isBatch()) {
    layerBatchPending = true;
  } else {
    PublishStructureChanged(redo ? "session-redo-gesture" : "session-undo-gesture");
  }
  return true;
}

CoreCommandHandler SessionUndoRedoHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::SessionUndo>:
      return &HandleSessionUndo;
    case kCoreCommandAlternative<cmd::SessionRedo>:
      return &HandleSessionRedo;
    case kCoreCommandAlternative<cmd::SessionHistoryJump>:
      return &HandleSessionHistoryJump;
    default:
      return nullptr;
  }
}

}  // namespace tw
