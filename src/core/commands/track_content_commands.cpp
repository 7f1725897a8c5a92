/*
 * Runs the commands that change what a track's cells or the clip pool hold. A track handler looks
 * its track up by id and does nothing when it is gone. An edit that swaps cells does so with the
 * engine paused and under the song's structure lock, then gives the displaced cells to a history
 * record, which keeps them for undo. After that the master clip is repaired and the page learns of
 * the change through notices and dirty marks. TrackCellContentHandlerFor, at the end, picks the
 * handler for a command.
 */
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "bus/ui_event_publishers.h"
#include "core/commands/warp_state_commands.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/midi_track_conversion.h"
#include "core/commands/session_edit_kits.h"
#include "core/history/session_history.h"
#include "core/history/session_history_recorder.h"
#include "core/commands/ui_snapshot_builders.h"
#include "engine/audio_server.h"
#include "engine/scoped_audio_engine_pause.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using R = CoreDispatchResult;

void MarkEveryCellDirty(CoreDispatchContext& ctx, const Track& track) {
  for (size_t i = 0; i < track.scenes.size(); ++i) ctx.core.markSceneLayersDirty_(track.id, static_cast<int32_t>(i));
}

// Falls back to 44100 when there is no audio server or its rate is zero, negative or not finite,
// so that a length computed from it is never zero or NaN on that account.
double EngineSampleRate(const CoreDispatchContext& ctx) {
  const AudioServer* audio = ctx.core.audioServer();
  const double rate = audio ? audio->sampleRate.load() : 0.0;
  return std::isfinite(rate) && rate > 0.0 ? rate : 44100.0;
}

// Falls back to 64 frames without a server or with a zero buffer size, because the MIDI conversion
// advances in blocks of this size and a block of zero frames would get nowhere.
int EngineBlockFrames(const CoreDispatchContext& ctx) {
  const AudioServer* audio = ctx.core.audioServer();
  const uint64_t frames = audio ? audio->framesPerBuffer.load() : 0;
  return frames >= 1 ? static_cast<int>(frames) : 64;
}

// Cells kept for undo are deleted when no record takes them.
void DeleteCells(std::vector<Scene*>& cells) {
  for (Scene* cell : cells) delete cell;
  cells.clear();
}

// A kind-9 record that keeps a whole track's cells.
SessionHistoryAction TrackCellsRecord(Track& track, std::vector<Scene*>&& cells) {
  // The cells move into the record, so the caller's vector no longer owns them. The current scene
  // is read at the time of the call, which the handlers here make after their edit.
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::TrackCellsRestore;
  action.track = &track;
  action.trackId = track.id;
  action.currentScene = track.currentSceneIndex;
  action.retainedCells = std::move(cells);
  return action;
}

// Learns what undo_track did by comparing states: it notes the last taken layer of the current
// cell first, and if that layer's slot is free afterwards, it is the one undone. Only then is a
// LayerRestore record written and the cell marked as edited.
R TrackUndo(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackUndo>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  Song& song = *ctx.song;
  const int32_t scene = track->currentSceneIndex;
  Scene* cell = track->get_current_scene();
  Layer* last = nullptr;
  if (cell) {
    // Slots are walked in order without stopping, so the last taken one wins; free slots between
    // taken ones are passed over.
    for (Layer* l : cell->layers) {
      if (l && !l->slotFree) last = l;
    }
  }
  // The playing state and both tempi are read before the undo, since the record must hold what was
  // in force while the layer was still there. TrackRedo takes the tempi back from this record.
  const bool wasPlaying = last && last->playing;
  const double songBpm = song.get_bpm();
  const double resetTempo = song.songTempo;
  // The core renders the blocks itself, between its commands: a change of one cell's slots
  // needs no hold of the engine.
  track->undo_track();
  const bool undone = last && last->slotFree;
  if (undone) {
    // The record keeps a pointer to this layer, so its freed slot is set aside before the record
    // is pushed.
    last->slotReserved = true;
    SessionHistoryAction action;
    action.kind = SessionHistoryKind::LayerRestore;
    action.track = track;
    action.trackId = track->id;
    action.sceneIndex = scene;
    action.layer = last;
    action.layerId = last->Id;
    action.layerState = wasPlaying ? 1 : 0;
    action.songBpm = songBpm;
    action.songBaseTempo = resetTempo;
    ctx.loop.history().clearRedoStack();
    ctx.loop.history().pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(action));
    MaterialEditMasterClipRepair(ctx.core, "track-undo");
    song.mark_cell_edited(cell);
  }
  // Reached whether or not a layer was undone, so the page gets its answer and a fresh state
  // either way.
  const int32_t id = track->id;
  PublishTrackUndoDone(&id);
  ctx.core.markTrackStateDirty_(id);
  ctx.core.markSceneLayersDirty_(id, scene);
  return R::kDone;
}

// Brings back the layer most recently released from the current cell. The history treats this as a
// newly added layer, not as a step through its own redo stack, which is cleared.
R TrackRedo(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackRedo>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  Song& song = *ctx.song;
  const int32_t scene = track->currentSceneIndex;
  Scene* cell = track->get_current_scene();
  // Noted before redo_track runs, so that its slot state afterwards tells whether this very layer
  // came back.
  Layer* back = (cell && !cell->releasedSlots.empty()) ? cell->releasedSlots.back() : nullptr;
  bool tempiTaken = false;
  double savedBpm = 0.0;
  double savedReset = 0.0;
  SessionHistoryStack& undo = ctx.loop.history().undoStack();
  // The tempi saved by TrackUndo count only while no master clip is set and the newest undo record
  // is the release of this same layer in this same cell. With another edit on top, they could be
  // out of date. They are copied out as numbers because recording the layer below may change the
  // stack that `top` refers into.
  if (song.masterClipId < 0 && !undo.empty()) {
    const SessionHistoryAction& top = undo.back();
    if (top.kind == SessionHistoryKind::LayerRestore && top.track == track && top.sceneIndex == scene &&
        back != nullptr && top.layer == back) {
      tempiTaken = true;
      savedBpm = top.songBpm;
      savedReset = top.songBaseTempo;
    }
  }
  const bool redone = track->redo_track();
  if (redone && back && !back->slotFree) {
    ctx.loop.history().clearRedoStack();
    ctx.loop.recorder().recordLayerAdded(track, scene, back);
  }
  if (redone) {
    // The base tempo is restored first, then the BPM if it is off by more than 0.001. With 120
    // saved, a song at 120.0004 is left alone, while one at 118 is set to 120, new warp renders
    // are requested and the page is told.
    if (tempiTaken && std::isfinite(savedBpm) && savedBpm > 0.0 && std::isfinite(savedReset) && savedReset > 0.0) {
      song.songTempo = savedReset;
      if (std::fabs(song.get_bpm() - savedBpm) > 0.001) {
        song.set_bpm(savedBpm);
        ctx.core.requestWarpRendersAfterTempoChange_();
        PublishTempoChanged(&savedBpm);
      }
    }
    MaterialEditMasterClipRepair(ctx.core, "track-redo");
    song.mark_cell_edited(cell);
  }
  const int32_t id = track->id;
  PublishTrackRedoDone(&id);
  ctx.core.markTrackStateDirty_(id);
  ctx.core.markSceneLayersDirty_(id, scene);
  return R::kDone;
}

// Swaps every cell of the track for an empty one and keeps the old ones for undo. A command that
// carries a kit brings its empty cells ready made; without one, they are made here while the
// engine is paused.
R TrackClear(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackClear>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  TrackCellsKit* kit = p->prepared.as<TrackCellsKit>();
  std::vector<Scene*> old;
  bool cleared = false;
  {
    ScopedAudioEnginePause pause(ctx.core.audioServer());
    std::lock_guard lock(ctx.song->structureMutex);
    if (kit) {
      // The empty cells were built ahead for this track as it was; only swapped in here.
      if (kit->track != track || !LinkTrackCells(*ctx.song, *kit, old)) {
        RefuseStaleSessionEdit("trackClear", "track-or-pool-changed");
        return R::kDone;
      }
      cleared = true;
    } else {
      cleared = replaceTrackCellsWithEmpty(track, old);
    }
  }
  if (!cleared) return R::kDone;
  // Recorded only after the pause and the lock have ended, so the history work holds up neither
  // the engine nor readers of the song.
  ctx.loop.history().recordEdit(TrackCellsRecord(*track, std::move(old)));
  MaterialEditMasterClipRepair(ctx.core, "track-clear");
  const int32_t id = track->id;
  PublishTrackCleared(&id);
  MarkEveryCellDirty(ctx, *track);
  ctx.core.markTrackStateDirty_(id);
  return R::kDone;
}

// Does for one cell what TrackClear does for a whole track: an empty cell takes the slot and the
// old one goes to history undeleted.
R CellClear(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::CellClear>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  CellKit* kit = p->prepared.as<CellKit>();
  Scene* old = nullptr;
  {
    ScopedAudioEnginePause pause(ctx.core.audioServer());
    std::lock_guard lock(ctx.song->structureMutex);
    if (p->sceneIndex < 0 || static_cast<size_t>(p->sceneIndex) >= track->scenes.size()) return R::kDone;
    // A reference into the track's list, so that assigning to it below replaces the cell in the
    // track itself. It holds only while the list is not resized, hence its use entirely under the
    // lock.
    Scene*& slot = track->scenes[static_cast<size_t>(p->sceneIndex)];
    if (!slot) return R::kDone;
    Scene* fresh = nullptr;
    if (kit) {
      // The empty cell was built ahead for this track and pool; only swapped in here.
      if (kit->track != track || kit->sceneIndex != p->sceneIndex || !CellKitFits(*ctx.song, *kit)) {
        RefuseStaleSessionEdit("cellClear", "track-or-pool-changed");
        return R::kDone;
      }
      fresh = kit->cell;
      // Ownership passes to the track here. Left in the kit, the pointer would make the kit's
      // destructor delete a cell the track is using.
      kit->cell = nullptr;
    } else {
      fresh = makeEmptyHistoryCell(track, p->sceneIndex);
    }
    if (!fresh) return R::kDone;
    old = slot;
    slot = fresh;
  }
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::CellRestore;
  action.track = track;
  action.trackId = track->id;
  action.sceneIndex = p->sceneIndex;
  action.currentScene = track->currentSceneIndex;
  // From here the record is what keeps the old cell reachable; the track no longer points to it.
  action.retainedCell = old;
  ctx.loop.history().recordEdit(std::move(action));
  // The cleared cell may have held the master clip's material; a master left on it would name
  // nothing the session plays, and the undo and redo of this edit repair it anyway.
  MaterialEditMasterClipRepair(ctx.core, "cell-clear");
  ctx.song->purge_unused_clips();
  PublishSceneLayersNotice(track->id, p->sceneIndex, false);
  PublishTrackStateNotice(track->id);
  ctx.core.markSceneLayersDirty_(track->id, p->sceneIndex);
  return R::kDone;
}

// Adds a silent MIDI layer of a given number of bars, stopped and with its playback state reset,
// to a cell of a MIDI track. Tracks of another type and missing cells are left as they are.
R CellAddEmptyMidiLayer(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::CellAddEmptyMidiLayer>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track || track->type.load() != TrackType::kMidi) return R::kDone;
  if (p->sceneIndex < 0 || static_cast<size_t>(p->sceneIndex) >= track->scenes.size()) return R::kDone;
  // A bar count that is not finite becomes 4 before clamping, because clamping alone would let NaN
  // through.
  const double bars = std::clamp(std::isfinite(p->bars) ? p->bars : 4.0, 1.0, 128.0);
  const double rate = EngineSampleRate(ctx);
  const double songBpm = ctx.song->get_bpm();
  const double tempo = std::isfinite(songBpm) && songBpm > 0.0 ? songBpm : 120.0;
  // Four beats to the bar: at 44100 Hz and 120 BPM a beat is 22050 samples, so 4 bars give 352800.
  // The floor of 1 keeps `length - 1` below from wrapping around.
  const auto length = static_cast<uint32_t>(std::max(1.0, std::round(rate * 60.0 / tempo * 4.0 * bars)));
  Layer* layer = nullptr;
  {
    // The page's full refresh reads the cell's slots under the Song's lock on the UI thread.
    std::lock_guard lock(ctx.song->structureMutex);
    Scene* cell = track->scenes[static_cast<size_t>(p->sceneIndex)];
    if (!cell) return R::kDone;
    cell->prepare_midi_note_tables();
    layer = cell->add_layer();
    if (!layer) return R::kDone;
    layer->clip = nullptr;
    auto* midi = new MidiClip();
    midi->lengthSamples = length;
    layer->set_midi_clip(midi);
    layer->name = "Layer_" + std::to_string(layer->Id);
    layer->PlaybackBars.store(bars);
    layer->OriginalBars = bars;
    layer->OriginalBpm = tempo;
    layer->PlaybackBpm = tempo;
    layer->StartPoint = 0.0f;
    // The end point is the last sample, not one past it: 352799 for a length of 352800.
    layer->EndPoint = static_cast<float>(length - 1);
    layer->playing = false;
    layer->recording = false;
    layer->reset_playback();
    layer->reset_midi_playback_state();
  }
  ctx.loop.history().clearRedoStack();
  ctx.loop.recorder().recordLayerAdded(track, p->sceneIndex, layer);
  ctx.song->mark_cell_edited(track, p->sceneIndex);
  PublishSceneLayersNotice(track->id, p->sceneIndex, false);
  PublishTrackStateNotice(track->id);
  ctx.core.markSceneLayersDirty_(track->id, p->sceneIndex);
  return R::kDone;
}

// Copies the track's last recorded layer into its other cells. Here the live cells stay in the
// track and are written to, so the undo needs copies of them, unlike a clear, which hands over the
// originals.
R TrackSpreadLastLayer(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackSpreadLastLayer>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  // The source is the cell recorded last, which need not be the track's current one.
  const int32_t scene = track->lastRecordedSceneId;
  if (scene < 0 || static_cast<size_t>(scene) >= track->scenes.size() || !track->scenes[static_cast<size_t>(scene)]) {
    return R::kDone;
  }
  Layer* layer = track->scenes[static_cast<size_t>(scene)]->find_layer(track->lastRecordedLayer);
  if (!Track::spreads_layer(layer)) return R::kDone;
  TrackSpreadKit* kit = p->prepared.as<TrackSpreadKit>();
  std::vector<Scene*> cells;
  bool captured = false;
  size_t added = 0;
  {
    std::lock_guard lock(ctx.song->structureMutex);
    if (kit) {
      // The copy the undo keeps was made ahead from the cells as they still are; the layers the
      // spread fills came ready with it.
      const char* reason = "";
      if (!TrackSpreadKitFits(*ctx.song, *kit, reason)) {
        RefuseStaleSessionEdit("spreadLastLayer", reason);
        return R::kDone;
      }
      // Taking the cells empties the kit's list, so the kit will not delete what the history
      // record is about to own.
      cells.swap(kit->cells);
      captured = true;
    } else {
      // The copy has to be complete before spread_layer runs, or the undo would bring back cells
      // that already hold the spread layers.
      captured = cloneTrackCellsForHistory(track, cells);
    }
    added = track->spread_layer(layer);
  }
  if (added > 0) {
    // The spread filled every other cell; the spreading one, which a copy of its row may have read,
    // is as it was.
    ctx.song->mark_track_cells_edited(track, layer->scene);
  }
  // A record is kept only when there is a copy and at least one layer was added; a spread that
  // changed nothing leaves the redo stack alone too. Otherwise the copies go back to the kit or,
  // without one, are deleted here.
  if (captured && added > 0) {
    SessionHistory& history = ctx.loop.history();
    history.clearRedoStack();
    history.pushSessionHistoryAction(SessionHistory::Stack::Undo, TrackCellsRecord(*track, std::move(cells)));
  } else if (kit) {
    // Unused, the copy goes back with the kit, to be freed off the core thread.
    cells.swap(kit->cells);
  } else {
    DeleteCells(cells);
  }
  MarkEveryCellDirty(ctx, *track);
  ctx.core.markTrackStateDirty_(track->id);
  return R::kDone;
}

R ClipsPoolRequestState(CoreDispatchContext&, CoreCommand&) {
  PublishClipsPool();
  return R::kDone;
}

// Imports a file into the pool. A failed import leaves no record, yet the pool is still published,
// so the page sees its true contents.
R ClipsPoolAdd(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::ClipsPoolAdd>();
  if (!p || !ctx.song) return R::kDone;
  const std::string path = p->path ? *p->path : std::string{};
  if (AudioClip* clip = ctx.song->import_AudioClip(path.c_str(), -1)) {
    // No layer uses a clip just imported; the flag marks it as wanted in the pool all the same.
    clip->keepInPool = true;
    SessionHistoryAction action;
    // The kind names what undoing does, which is to remove the clip, not the import made here.
    action.kind = SessionHistoryKind::ClipRemove;
    action.clip = clip;
    action.clipId = clip->id;
    ctx.loop.history().recordEdit(std::move(action));
  }
  PublishClipsPool();
  return R::kDone;
}

// Removes a clip that nothing uses. The use count and the removal share one hold of the structure
// lock, so no use that needs the lock can appear between them. The removal itself adds no history
// record.
R ClipsPoolRemove(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::ClipsPoolRemove>();
  if (!p || !ctx.song) return R::kDone;
  Song& song = *ctx.song;
  std::vector<std::pair<int32_t, int32_t>> cells;
  {
    std::lock_guard lock(song.structureMutex);
    AudioClip* clip = song.get_AudioClip(p->clipId);
    if (!clip) return R::kDone;
    if (song.count_clip_uses(clip) > 0) {
      TW_LOG(2, 1) << "[DIAG] ClipsRemoveRejected reason=clip_referenced_or_preview clipId=" << p->clipId << '\n';
      PublishClipsPool();
      return R::kDone;
    }
    // Redo records may point to the clip, as the one made by ClipsPoolAdd does, so they are
    // dropped before it goes.
    ctx.loop.history().clearRedoStack();
    // Collected before the removal and kept as ids, so that nothing has to follow a pointer to the
    // clip or its layers afterwards. Two layers in the same cell give a single entry.
    for (const Layer* l : song.where_is_clip_used(clip)) {
      if (!l || !l->track || !l->scene) continue;
      const std::pair<int32_t, int32_t> key{l->track->id, l->scene->id};
      if (std::find(cells.begin(), cells.end(), key) == cells.end()) cells.push_back(key);
    }
    if (!song.remove_clip_from_pool(p->clipId)) {
      PublishClipsPool();
      return R::kDone;
    }
  }
  // Compared by id, since the clip itself must not be touched once it has been removed.
  if (song.masterClipId == p->clipId) {
    song.masterClipId = -1;
    const int32_t none = -1;
    PublishMasterClipChanged(&none);
  }
  for (const auto& [trackId, cellId] : cells) {
    ctx.core.markSceneLayersDirty_(trackId, cellId);
    ctx.core.markTrackStateDirty_(trackId);
  }
  MaterialEditMasterClipRepair(ctx.core, "clips-remove");
  song.bump_edit_revision();
  PublishClipsPool();
  return R::kDone;
}

// Renders a MIDI track's layers to audio and makes the switch undoable. The track's state is
// marked dirty even when nothing is converted, so the page gets the real track type back.
R ConvertMidiTrackToAudio(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::ConvertMidiTrackToAudio>();
  Track* track = p ? FindTrack(ctx, p->trackId) : nullptr;
  if (!track) return R::kDone;
  Song& song = *ctx.song;
  if (track->type.load() != TrackType::kMidi) {
    ctx.core.markTrackStateDirty_(track->id);
    return R::kDone;
  }
  std::vector<Scene*> cells;
  {
    std::lock_guard lock(song.structureMutex);
    // Copying only reads the cells, so the engine can keep running; the pause starts later, when
    // the track itself is changed.
    if (!cloneTrackCellsForHistory(track, cells)) {
      ctx.core.markTrackStateDirty_(track->id);
      return R::kDone;
    }
  }
  std::vector<int32_t> renderedCells;
  bool converted = false;
  {
    // The engine must not process the track while the core drives it block by block.
    ScopedAudioEnginePause pause(ctx.core.audioServer());
    std::lock_guard lock(song.structureMutex);
    // The copies are rendered and the track's own cells go to history: earlier records name
    // their layers, and the layers kept aside for those records, which undoing the conversion
    // must give back.
    std::swap(track->scenes, cells);
    converted = ConvertMidiTrackLayersToAudio(song, *track, EngineSampleRate(ctx), EngineBlockFrames(ctx),
                                              renderedCells);
    // Swapping again puts the originals back in the track and the copies back in `cells`, so the
    // DeleteCells below frees the copies and never the track's own cells.
    if (!converted) std::swap(track->scenes, cells);
  }
  ctx.core.markTrackStateDirty_(track->id);
  if (!converted) {
    DeleteCells(cells);
    return R::kDone;
  }
  for (int32_t scene : renderedCells) ctx.core.markSceneLayersDirty_(track->id, scene);
  SessionHistoryAction action = TrackCellsRecord(*track, std::move(cells));
  action.extraIndex = 0;
  // Both types go into the record because restoring the cells alone would leave MIDI layers on an
  // audio track.
  action.newTrackType = TrackType::kAudio;
  action.oldTrackType = TrackType::kMidi;
  ctx.loop.history().recordEdit(std::move(action));
  // The MIDI material became new clips: a master clip that named it names nothing now.
  MaterialEditMasterClipRepair(ctx.core, "midi-to-audio");
  return R::kDone;
}

}  // namespace

// Null means that the command is not one of those handled here, so the caller must check the
// result before calling it.
CoreCommandHandler TrackCellContentHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::TrackSpreadLastLayer>: return &TrackSpreadLastLayer;
    case kCoreCommandAlternative<cmd::TrackUndo>: return &TrackUndo;
    case kCoreCommandAlternative<cmd::TrackRedo>: return &TrackRedo;
    case kCoreCommandAlternative<cmd::TrackClear>: return &TrackClear;
    case kCoreCommandAlternative<cmd::CellClear>: return &CellClear;
    case kCoreCommandAlternative<cmd::CellAddEmptyMidiLayer>: return &CellAddEmptyMidiLayer;
    case kCoreCommandAlternative<cmd::ConvertMidiTrackToAudio>: return &ConvertMidiTrackToAudio;
    case kCoreCommandAlternative<cmd::ClipsPoolRequestState>: return &ClipsPoolRequestState;
    case kCoreCommandAlternative<cmd::ClipsPoolAdd>: return &ClipsPoolAdd;
    case kCoreCommandAlternative<cmd::ClipsPoolRemove>: return &ClipsPoolRemove;
    default: return nullptr;
  }
}

}  // namespace tw
