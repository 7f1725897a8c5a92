#include "core/history/session_history_apply.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "records/session_modes.h"
#include "runtime/log.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_thread.h"
#include "core/plugin_work/plugin_retirement.h"
#include "core/history/session_history_apply_internal.h"
#include "core/history/session_history_operations.h"
#include "core/history/session_history_recorder.h"
#include "core/commands/ui_snapshot_builders.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/scoped_audio_engine_pause.h"
#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_history_kit.h"
#include "queue/off_core_reclaimer.h"
#include "session/song/midi_mapping_labels.h"
#include "session/song/midi_mapping_restore.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

using K = SessionHistoryKind;

std::atomic<bool (*)(Song&, Track*)> g_reclaimSeam{nullptr};
std::atomic<bool (*)(Song&, SceneRemovalRecord&)> g_swapSeam{nullptr};
std::atomic<bool (*)(const SessionHistoryAction&)> g_refuseSeam{nullptr};

// Whether the step holds the track it took out of the list (`taken`).
bool ReclaimRemovedTrack(Song& song, Track* track, bool taken) {
  if (auto seam = g_reclaimSeam.load(std::memory_order_acquire)) return seam(song, track);
  return taken;
}

bool SwapSceneSlots(Song& song, SceneRemovalRecord& record) {
  if (auto seam = g_swapSeam.load(std::memory_order_acquire)) return seam(song, record);
  return song.swap_scene_slots(record);
}

// Holds the engine for a structural step; the engine is given back as it was found, so a
// stopped one stays stopped.
class HistoryEnginePause {
 public:
  HistoryEnginePause(AudioServer* audio, bool pause) {
    if (pause && audio) guard_.emplace(audio);
  }

 private:
  std::optional<ScopedAudioEnginePause> guard_;
};

void CopyIdentity(const SessionHistoryAction& from, SessionHistoryAction& to) {
  to.track = from.track;
  to.trackId = from.trackId;
  to.sceneIndex = from.sceneIndex;
  to.layer = from.layer;
  to.layerId = from.layerId;
}

// Puts `cell` at `index` of the track: it gets the song, the track, the index, a live pool and
// the track's sample players; returns the cell it replaced. The layers the replaced cell keeps
// for history stay in the track's cell: the records that can bring them back look for them there.
Scene* SwapCellIn(Song* song, Track* track, int index, Scene* cell) {
  Scene* out = track->scenes[static_cast<size_t>(index)];
  cell->song = song;
  cell->ownerTrack_ = track;
  cell->id = index;
  for (Layer* layer : cell->layers) {
    if (!layer) continue;
    layer->track = track;
    layer->scene = cell;
  }
  // A cell from history has its whole pool unless the track's pool grew meanwhile; the render and
  // the commands that add layers need the whole pool, grown here, outside the block render.
  cell->ensure_preallocated_layers(liveCellPoolSize(track, index));
  cell->prepare_midi_note_tables();
  carryLayersKeptForHistory(out, cell);
  track->share_samplers_with_scene(cell);
  track->scenes[static_cast<size_t>(index)] = cell;
  if (cell->may_hold_slots_in_use()) track->cellsMayHoldUsedSlots.store(true);
  return out;
}

void RestoreCurrentScene(Track* track, int32_t currentScene) {
  if (currentScene < 0) return;
  const int cells = static_cast<int>(track->scenes.size());
  int scene = std::min(currentScene, cells - 1);
  if (scene < 1) scene = 0;
  track->currentSceneIndex = scene;
}

bool CellIndexValid(Track* track, int32_t index) {
  return track && index >= 0 && static_cast<size_t>(index) < track->scenes.size() &&
         track->scenes[static_cast<size_t>(index)] != nullptr;
}

void MarkCell(CoreThread& core, int32_t trackId, int32_t sceneIndex) {
  core.markSceneLayersDirty_(trackId, sceneIndex);
  core.markTrackStateDirty_(trackId);
}

void MarkAllCells(CoreThread& core, Track* track) {
  for (size_t i = 0; i < track->scenes.size(); ++i) core.markSceneLayersDirty_(track->id, static_cast<int32_t>(i));
  core.markTrackStateDirty_(track->id);
}

// The record's cell and its track, under the structure mutex the caller holds; null when either
// is gone.
Scene* FindRecordCell(Song* song, const SessionHistoryAction& a, Track*& track) {
  track = findHistoryTrack(song, a.track, a.trackId);
  return CellIndexValid(track, a.sceneIndex) ? track->scenes[static_cast<size_t>(a.sceneIndex)] : nullptr;
}

// The opposite names the track the step found, with the record's cell and layer.
void SetOppositeTarget(SessionHistoryAction& o, uint32_t kind, const SessionHistoryAction& a, Track* track) {
  o.kind = kind;
  CopyIdentity(a, o);
  o.track = track;
  o.trackId = track->id;
}

void SetOppositeTarget(SessionHistoryAction& o, uint32_t kind, const SessionHistoryAction& a, Track* track,
                       Layer* layer) {
  SetOppositeTarget(o, kind, a, track);
  o.layer = layer;
  o.layerId = layer->Id;
}

// The clip changes hands: the opposite keeps it from now on.
bool HandClipToOpposite(uint32_t kind, SessionHistoryAction& a, SessionHistoryAction& o) {
  o.kind = kind;
  o.clip = a.clip;
  o.clipId = a.clipId;
  a.clip = nullptr;
  PublishClipsPool();
  return true;
}

// Structural steps run with the engine paused for the whole step. The track and mapping steps
// pause it themselves, the track steps only when MIDI mappings make it necessary.
bool PausesEngine(uint32_t kind) {
  switch (kind) {
    case K::SceneRestore:
    case K::SceneRemove:
    case K::SceneSlotsRestore:
    case K::CellRestore:
    case K::CellPairRestore:
    case K::LayerRestore:
    case K::LayerRemove:
    case K::TrackCellsRestore:
    case K::TrackMove:
    case K::SceneMove:
      return true;
    default:
      return false;
  }
}

// Renders ahead after a track removal so that the ring is not left short: more blocks for
// small buffers, one when something records or sounds.
void RenderAheadAfterTrackRemoval(CoreThread& core, Song* song) {
  AudioServer* audio = core.audioServer();
  if (!audio || audio->engineEnabled.load(std::memory_order_acquire) == 0 ||
      audio->streamActive.load(std::memory_order_acquire) == 0) {
    return;
  }
  const uint64_t frames = audio->framesPerBuffer.load();
  uint64_t blocks = frames <= 16 ? 8 : frames <= 32 ? 6 : frames <= 128 ? 4 : 2;
  if (song->is_any_track_recording()) {
    blocks = 1;
  } else if (auto tracks = song->engine_track_snapshot(); tracks && audio->anyTrackAudible(*tracks)) {
    blocks = 1;
  }
  for (uint64_t rendered = 0; rendered < blocks && audio->outputRingDepth() < blocks; ++rendered) {
    audio->updateBuffers();
  }
}

}  // namespace

std::vector<MidiMappingSnapshot> CaptureHistoryMidiMappingTable(Song* song) {
  std::vector<MidiMappingSnapshot> table;
  CaptureMidiMappingSnapshot(song, table);
  return table;
}

namespace {

bool ApplyTrackRestore(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  if (!a.retainedTrack) return false;
  const bool hasMappings = !a.retainedMidiMappings.empty() || [&] {
    std::lock_guard lock(song->midiMappingMutex);
    return !song->midiMappings.empty();
  }();
  Track* track = a.retainedTrack;
  {
    HistoryEnginePause pause(core.audioServer(), hasMappings);
    std::lock_guard lock(song->structureMutex);
    const InternalInputSources inputs(*song, track);
    // The names before the step go into the room the record carries for them: those of the
    // tracks from the place the track comes back to, which the step may rename.
    const size_t size = song->tracks.size();
    const size_t place =
        a.trackIndex >= 0 && static_cast<size_t>(a.trackIndex) <= size ? static_cast<size_t>(a.trackIndex) : size;
    o.trackNames = std::move(a.trackNamesRoom);
    CaptureTrackNamesInto(*song, o.trackNames, place);
    const std::vector<MidiMapping*> mappings = a.retainedMidiMappings;
    song->restore_deleted_track(track, a.trackIndex, &a.retainedMidiMappings);
    // The track's mappings come back where they stood in the list, not after the others.
    RestoreMappingPositions(*song, mappings, a.retainedMappingPositions);
    inputs.reattach();
    RestoreTrackNames(*song, a.trackNames);
    o.trackNamesRoom = std::move(a.trackNames);
    a.retainedTrack = nullptr;
    core.requeueRetainedPluginLoads_(*track, a.retainedPluginLoads);
    for (const InternalInputDependent& d : a.internalInputDependents) {
      Track* dependent = d.track && std::find(song->tracks.begin(), song->tracks.end(), d.track) != song->tracks.end()
                             ? d.track
                             : song->get_track_by_id(d.trackId);
      if (!dependent) continue;
      dependent->set_internal_input_source_kind(1);
      dependent->set_internal_input_source_track_id(track->id);
      dependent->set_internal_input_tap_point(d.tapPoint);
      core.markTrackStateDirty_(dependent->id);
    }
  }
  o.kind = K::TrackRemove;
  o.track = track;
  o.trackId = track->id;
  {
    std::lock_guard lock(song->structureMutex);
    const auto it = std::find(song->tracks.begin(), song->tracks.end(), track);
    o.trackIndex = it == song->tracks.end() ? a.trackIndex : static_cast<int32_t>(it - song->tracks.begin());
  }
  o.internalInputDependents = std::move(a.internalInputDependents);
  core.markTrackStateDirty_(track->id);
  return true;
}

bool ApplyTrackRemove(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  Track* track = nullptr;
  {
    std::lock_guard lock(song->structureMutex);
    track = findHistoryTrack(song, a.track, a.trackId);
    if (!track || track->is_return_track()) return false;
  }
  bool hasMappings = false;
  {
    std::lock_guard lock(song->midiMappingMutex);
    hasMappings = !song->midiMappings.empty();
  }
  bool removed = false;
  {
    HistoryEnginePause pause(core.audioServer(), hasMappings);
    std::lock_guard lock(song->structureMutex);
    const auto it = std::find(song->tracks.begin(), song->tracks.end(), track);
    const int32_t index = it == song->tracks.end() ? -1 : static_cast<int32_t>(it - song->tracks.begin());
    std::vector<InternalInputDependent> dependents;
    for (Track* t : song->tracks) {
      if (t && t != track && t->internalInputSourceKind == InternalInputSource::kFromTrack &&
          t->internalInputSourceTrackId == track->id) {
        dependents.push_back({t, t->id, t->internalInputTapPoint});
      }
    }
    std::vector<RetainedPluginLoad> loads = core.retainPendingPluginLoadsForTrack_(track->id);
    const InternalInputSources inputs(*song);
    // The names before the step go into the room the record carries for them: those of the
    // tracks from the removed one's place on, which the step may rename.
    std::vector<TrackNameNote> names = std::move(a.trackNamesRoom);
    CaptureTrackNamesInto(*song, names, static_cast<size_t>(std::max(index, 0)));
    std::vector<int32_t> mappingPositions = TrackMappingPositions(*song, index);
    std::vector<MidiMapping*> mappings;
    // The record keeps the track: it never goes through the song's list of removed tracks.
    const bool out = song->take_track_out(track, &mappings);
    inputs.reattach();
    if (!out) {
      // Still in the list: nothing changed.
      a.trackNamesRoom = std::move(names);
      core.requeueRetainedPluginLoads_(*track, loads);
    } else if (!ReclaimRemovedTrack(*song, track, out)) {
      // The song did not hand the track back: put it where it was, with its mappings, so that
      // the step fails with the session as it was instead of losing the track.
      const std::vector<MidiMapping*> taken = mappings;
      song->restore_deleted_track(track, index, &mappings);
      RestoreMappingPositions(*song, taken, mappingPositions);
      inputs.reattach();
      RestoreTrackNames(*song, names);
      a.trackNamesRoom = std::move(names);
      core.requeueRetainedPluginLoads_(*track, loads);
      TW_LOG(1, 1) << "[HISTORY] track removal could not reclaim track " << track->id << "; restored\n";
    } else {
      for (const InternalInputDependent& d : dependents) {
        d.track->set_internal_input_source_kind(0);
        d.track->set_internal_input_source_track_id(-1);
        d.track->set_internal_input_tap_point(0);
        core.markTrackStateDirty_(d.trackId);
      }
      o.kind = K::TrackRestore;
      o.retainedTrack = track;
      o.track = track;
      o.trackIndex = index;
      o.trackId = track->id;
      o.internalInputDependents = std::move(dependents);
      o.retainedMidiMappings = std::move(mappings);
      // Loads that had not run come back with the track on redo, instead of a copy without them.
      o.retainedPluginLoads = std::move(loads);
      o.retainedMappingPositions = std::move(mappingPositions);
      o.trackNames = std::move(names);
      RestoreTrackNames(*song, a.trackNames);
      o.trackNamesRoom = std::move(a.trackNames);
      removed = true;
    }
  }
  if (removed) RenderAheadAfterTrackRemoval(core, song);
  return removed;
}

bool ApplySceneSlotsRestore(Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  SceneRemovalRecord& saved = a.sceneRemoval;
  if (a.sceneIndex < 0) a.sceneIndex = saved.sceneIndex;
  // The saved cells trade places with the row's, which the same record then keeps for the
  // opposite step: nothing is built or freed on this thread. A refused swap changes nothing.
  if (a.sceneIndex < 0 || saved.sceneIndex != a.sceneIndex || !SwapSceneSlots(*song, saved)) return false;
  o.kind = K::SceneSlotsRestore;
  o.sceneIndex = a.sceneIndex;
  o.sceneRemoval = std::move(saved);
  return true;
}

bool ApplyLayerRestore(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  Track* track = nullptr;
  {
    std::lock_guard lock(song->structureMutex);
    Scene* cell = FindRecordCell(song, a, track);
    if (!cell) return false;
    Layer* layer = findCellLayer(cell, a.layer, a.layerId);
    // Only a slot kept for this record comes back: a freed one holds nothing of the layer.
    if (!isLayerKeptForHistory(layer)) return false;
    if (layer->clip && song->get_AudioClip(layer->clip->id) != layer->clip) return false;
    SetOppositeTarget(o, K::LayerRemove, a, track, layer);
    o.layerState = layer->playing ? 1 : 0;
    std::erase(cell->releasedSlots, layer);
    cell->hasReleasedSlots = !cell->releasedSlots.empty();
    layer->slotReserved = false;
    layer->slotFree = false;
    layer->playing = a.layerState != 0;
    cell->mark_slot_in_use(layer);
    cell->StopButtonEnabled.store(true, std::memory_order_release);
  }
  if (song->masterClipId < 0 && std::isfinite(a.songBpm) && a.songBpm > 0.0 && std::isfinite(a.songBaseTempo) &&
      a.songBaseTempo > 0.0) {
    song->songTempo = a.songBaseTempo;
    if (std::fabs(song->get_bpm() - a.songBpm) > 0.001) {
      song->set_bpm(a.songBpm);
      core.requestWarpRendersAfterTempoChange_();
      const double bpm = song->get_bpm();
      PublishTempoChanged(&bpm);
    }
  }
  MarkCell(core, track->id, a.sceneIndex);
  return true;
}

bool ApplyLayerRemove(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  Track* track = nullptr;
  {
    std::lock_guard lock(song->structureMutex);
    Scene* cell = FindRecordCell(song, a, track);
    if (!cell) return false;
    Layer* layer = findCellLayer(cell, a.layer, a.layerId);
    if (!isLayerActive(layer)) return false;
    SetOppositeTarget(o, K::LayerRestore, a, track, layer);
    o.layerState = layer->playing ? 1 : 0;
    o.songBpm = song->get_bpm();
    o.songBaseTempo = song->songTempo;
    std::erase(cell->releasedSlots, layer);
    cell->release_layer(layer, false);
    cell->hasReleasedSlots = !cell->releasedSlots.empty();
    layer->slotReserved = true;
  }
  MarkCell(core, track->id, a.sceneIndex);
  return true;
}

bool ApplyCellRestore(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  std::lock_guard lock(song->structureMutex);
  Track* track = findHistoryTrack(song, a.track, a.trackId);
  if (!CellIndexValid(track, a.sceneIndex) || !a.retainedCell) return false;
  SetOppositeTarget(o, K::CellRestore, a, track);
  o.currentScene = track->currentSceneIndex;
  o.retainedCell = SwapCellIn(song, track, a.sceneIndex, a.retainedCell);
  a.retainedCell = nullptr;
  RestoreCurrentScene(track, a.currentScene);
  MarkCell(core, track->id, a.sceneIndex);
  return true;
}

bool ApplyCellPairRestore(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  std::lock_guard lock(song->structureMutex);
  Track* first = findHistoryTrack(song, a.track, a.trackId);
  Track* second = findHistoryTrack(song, a.otherTrack, a.otherTrackId);
  if (!CellIndexValid(first, a.sceneIndex) || !CellIndexValid(second, a.otherSceneIndex) || !a.retainedCell ||
      !a.retainedOtherCell) {
    return false;
  }
  SetOppositeTarget(o, K::CellPairRestore, a, first);
  o.otherTrack = second;
  o.otherTrackId = second->id;
  o.otherSceneIndex = a.otherSceneIndex;
  o.currentScene = first->currentSceneIndex;
  o.otherCurrentScene = second->currentSceneIndex;
  o.retainedCell = SwapCellIn(song, first, a.sceneIndex, a.retainedCell);
  a.retainedCell = nullptr;
  o.retainedOtherCell = SwapCellIn(song, second, a.otherSceneIndex, a.retainedOtherCell);
  a.retainedOtherCell = nullptr;
  RestoreCurrentScene(first, a.currentScene);
  RestoreCurrentScene(second, a.otherCurrentScene);
  MarkCell(core, first->id, a.sceneIndex);
  MarkCell(core, second->id, a.otherSceneIndex);
  return true;
}

bool ApplyTrackCellsRestore(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  std::lock_guard lock(song->structureMutex);
  Track* track = findHistoryTrack(song, a.track, a.trackId);
  if (!track || a.retainedCells.size() != track->scenes.size()) return false;
  for (size_t i = 0; i < track->scenes.size(); ++i) {
    if (!track->scenes[i] || !a.retainedCells[i]) return false;
  }
  o.kind = K::TrackCellsRestore;
  o.track = track;
  o.trackId = track->id;
  o.currentScene = track->currentSceneIndex;
  o.extraIndex = a.extraIndex;
  o.newTrackType = a.newTrackType;
  o.oldTrackType = a.oldTrackType;
  // Each kept cell trades places with the track's, in the record's own list, which then goes
  // with the opposite: no list is made or freed.
  for (size_t i = 0; i < track->scenes.size(); ++i) {
    a.retainedCells[i] = SwapCellIn(song, track, static_cast<int>(i), a.retainedCells[i]);
  }
  o.retainedCells = std::move(a.retainedCells);
  a.retainedCells.clear();
  RestoreCurrentScene(track, a.currentScene);
  if (a.extraIndex == 0) {
    o.newTrackType = a.oldTrackType;
    o.oldTrackType = track->type.load();
    track->set_type(a.oldTrackType);
  }
  MarkAllCells(core, track);
  return true;
}

bool ApplyLayerMuteSolo(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  std::lock_guard lock(song->structureMutex);
  Track* track = nullptr;
  Scene* cell = FindRecordCell(song, a, track);
  if (!cell) return false;
  SetOppositeTarget(o, K::LayerMuteSolo, a, track);
  o.newLayerMuteSolo = a.oldLayerMuteSolo;
  o.oldLayerMuteSolo = CaptureLayerMuteSolo(*cell);
  RestoreLayerMuteSolo(*cell, a.oldLayerMuteSolo);
  MarkCell(core, track->id, a.sceneIndex);
  return true;
}

bool ApplyMidiClipEvents(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  std::lock_guard lock(song->structureMutex);
  Track* track = nullptr;
  Scene* cell = FindRecordCell(song, a, track);
  if (!cell) return false;
  Layer* layer = findCellLayer(cell, a.layer, a.layerId);
  if (!layer || !layer->midi || layer->clip) return false;
  std::vector<MidiEvent> current;
  uint32_t currentLength = 0;
  MidiClip::get_events(layer->midi, current, currentLength);
  std::vector<MidiEvent> restored = a.oldMidiEvents;
  MidiClip::set_events(layer->midi, restored, static_cast<uint32_t>(std::max(a.oldMidiLength, 0)));
  layer->reset_midi_playback_state();
  layer->midiResync = true;
  SetOppositeTarget(o, K::MidiClipEvents, a, track, layer);
  o.newMidiEvents = a.oldMidiEvents;
  o.newMidiLength = a.oldMidiLength;
  o.oldMidiEvents = std::move(current);
  o.oldMidiLength = static_cast<int32_t>(currentLength);
  MarkCell(core, track->id, a.sceneIndex);
  return true;
}

bool ApplyClipRemove(Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  {
    std::lock_guard lock(song->structureMutex);
    if (!a.clip || a.clip->id != a.clipId) return false;
    const auto it = std::find(song->clipPool.begin(), song->clipPool.end(), a.clip);
    if (it == song->clipPool.end()) return false;
    for (Layer* user : song->where_is_clip_used(a.clip)) {
      if (user && (!user->slotFree || !user->slotReserved)) return false;
    }
    // The restore puts the clip back at this place, so the pool reads as before the undo.
    o.trackIndex = static_cast<int32_t>(it - song->clipPool.begin());
    song->clipPool.erase(it);
    song->refresh_clip_id_ceiling();
  }
  return HandClipToOpposite(K::ClipRestore, a, o);
}

bool ApplyClipRestore(Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  {
    std::lock_guard lock(song->structureMutex);
    if (!a.clip) return false;
    if (std::find(song->clipPool.begin(), song->clipPool.end(), a.clip) != song->clipPool.end()) return false;
    std::vector<AudioClip*>& pool = song->clipPool;
    const bool placed = a.trackIndex >= 0 && static_cast<size_t>(a.trackIndex) <= pool.size();
    pool.insert(placed ? pool.begin() + a.trackIndex : pool.end(), a.clip);
    song->refresh_clip_id_ceiling();
  }
  return HandClipToOpposite(K::ClipRemove, a, o);
}

bool ApplyRmTake(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  Track* track = nullptr;
  {
    std::lock_guard lock(song->structureMutex);
    track = findHistoryTrack(song, a.track, a.trackId);
    if (!track || !song->get_AudioClip(a.clipId)) return false;
    std::vector<int32_t>& takes = track->rmTakeClipIds;
    const bool listed = std::find(takes.begin(), takes.end(), a.clipId) != takes.end();
    if (a.kind == K::RmTakeRestore) {
      if (listed) return false;
      const int32_t at = std::clamp<int32_t>(a.trackIndex, 0, static_cast<int32_t>(takes.size()));
      takes.insert(takes.begin() + at, a.clipId);
      track->rmTakeCounter = std::max(track->rmTakeCounter, static_cast<int32_t>(takes.size()));
      o.kind = K::RmTakeRemove;
    } else {
      if (!listed) return false;
      std::erase(takes, a.clipId);
      o.kind = K::RmTakeRestore;
    }
  }
  o.track = track;
  o.trackId = track->id;
  o.clipId = a.clipId;
  o.trackIndex = a.trackIndex;
  core.markTrackStateDirty_(track->id);
  RmTakeDeleteResult result;
  result.ok = true;
  result.trackId = track->id;
  result.clipId = a.clipId;
  result.suppressReply = true;
  if (UiEventBusRef bus = AcquireUiEventBus()) bus->tryPush(result);
  return true;
}

bool ApplyRmCaptureIssue(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  std::lock_guard lock(song->structureMutex);
  Track* track = findHistoryTrack(song, a.track, a.trackId);
  if (!track) return false;
  o.kind = K::RmCaptureIssue;
  o.track = track;
  o.trackId = track->id;
  o.newCaptureIssue = a.oldCaptureIssue;
  o.newCaptureIssueDetail = a.oldCaptureIssueDetail;
  o.oldCaptureIssue = static_cast<int32_t>(track->rmCaptureIssueMask.load());
  o.oldCaptureIssueDetail = static_cast<int32_t>(track->rmCaptureDroppedFrames.load());
  track->set_rm_capture_issue(a.oldCaptureIssueDetail, a.oldCaptureIssue);
  core.markTrackStateDirty_(track->id);
  return true;
}

bool ApplyMove(Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  std::lock_guard lock(song->structureMutex);
  const int count = a.kind == K::TrackMove ? static_cast<int>(song->tracks.size()) : song->sceneCount;
  // The record names where the item is now (slot) and where it came from (otherSlot).
  if (a.slot < 0 || a.otherSlot < 0 || a.slot >= count || a.otherSlot >= count || a.slot == a.otherSlot) return false;
  if (a.kind == K::TrackMove) {
    o.trackNames = CaptureTrackNames(*song);
    moveTrackKeepingInternalInputs(*song, a.slot, a.otherSlot);
    RestoreTrackNames(*song, a.trackNames);
  } else {
    song->move_scene(a.slot, a.otherSlot);
  }
  o.kind = a.kind;
  o.slot = a.otherSlot;
  o.otherSlot = a.slot;
  return true;
}

// Swaps the mapping list the record's kit holds in for the live one, which the kit then holds for
// the opposite record: pointer and field work, nothing allocated or freed. The kit is made here
// only when the poster made none or the track list changed since it was made (its mappings are
// bound to track positions); that allocates, the swap after it still frees nothing.
bool ApplyMidiMappingEdit(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  if (song->projectSessionGeneration.load() != a.sessionGeneration) return false;
  if (song->midi_learn_busy()) return false;
  HistoryEnginePause pause(core.audioServer(), true);
  MidiMappingLock lock(*song);
  std::vector<uint32_t> spareOrder;
  std::vector<uint32_t>& order = a.mappingKit ? a.mappingKit->orderRoom : spareOrder;
  if (!MidiMappingsMatchSnapshot(*song, a.expectedMappings, order)) return false;
  const uint64_t tracks = song->trackListGeneration.load(std::memory_order_acquire);
  if (a.mappingKit == nullptr || a.mappingKit->trackListGeneration != tracks) {
    try {
      std::unique_ptr<MidiMappingHistoryKit> made =
          PrepareMidiMappingHistoryKit(*song, a.restoreMappings, a.expectedMappings.size());
      RetireOrDelete(std::exchange(a.mappingKit, made.release()));
    } catch (const std::exception& e) {
      TW_LOG(1, 1) << "[MIDI MAP][HISTORY] restore failed: " << e.what() << '\n';
      return false;
    } catch (...) {
      TW_LOG(1, 1) << "[MIDI MAP][HISTORY] restore failed (unknown exception)\n";
      return false;
    }
  }
  MidiMappingHistoryKit& kit = *a.mappingKit;
  song->midiMappings.swap(kit.mappings);
  // What left the live list waits in the kit as a new mapping would, so that coming back it holds
  // no button and runs no timer.
  for (MidiMapping* m : kit.mappings) ResetMidiMappingRunState(*m);
  song->ccLearnState.store(0);
  song->midiGestureRecognizer.reset();
  const uint64_t before = song->midiMappingGeneration.load(std::memory_order_acquire);
  const uint64_t generation = song->midiMappingGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (kit.index.carry(kit.indexGeneration, generation)) {
    song->midiMappingIndex.swap(kit.index);
  } else {
    song->midiMappingIndex.rebuild(song->midiMappings, generation);
    kit.index.clear();
  }
  // The index that went with the old list was current for it (unless it was stale already, which
  // the next carry finds out).
  kit.indexGeneration = before;
  kit.trackListGeneration = tracks;
  o.kind = K::MidiMappingEdit;
  o.mappingKit = std::exchange(a.mappingKit, nullptr);
  o.restoreMappings = std::move(a.expectedMappings);
  o.expectedMappings = std::move(a.restoreMappings);
  o.label = a.label;
  o.sessionGeneration = a.sessionGeneration;
  return true;
}

bool IsPluginKind(uint32_t kind) {
  return (kind >= K::PluginRestore && kind <= K::PluginSwap) || kind == K::PluginMove ||
         kind == K::PluginBypass || kind == K::PluginParameter;
}

}  // namespace

std::vector<LayerMuteSoloState> CaptureLayerMuteSolo(const Scene& cell) {
  std::vector<LayerMuteSoloState> out;
  for (uint64_t r : cell.capture_layer_mute_solo()) {
    LayerMuteSoloState s;
    s.layerId = static_cast<int32_t>(static_cast<uint32_t>(r & 0xFFFFFFFFu));
    s.mute = static_cast<uint8_t>((r >> 32) & 0xFF);
    s.solo = static_cast<uint8_t>((r >> 40) & 0xFF);
    s.hasMutedBeforeSolo = static_cast<uint8_t>((r >> 48) & 0xFF);
    s.mutedBeforeSolo = static_cast<uint8_t>((r >> 56) & 0xFF);
    out.push_back(s);
  }
  return out;
}

void RestoreLayerMuteSolo(Scene& cell, const std::vector<LayerMuteSoloState>& states) {
  std::vector<uint64_t> records;
  records.reserve(states.size());
  for (const LayerMuteSoloState& s : states) {
    uint64_t r = static_cast<uint32_t>(s.layerId);
    r |= uint64_t(s.mute ? 1 : 0) << 32;
    r |= uint64_t(s.solo ? 1 : 0) << 40;
    r |= uint64_t(s.hasMutedBeforeSolo ? 1 : 0) << 48;
    r |= uint64_t(s.mutedBeforeSolo ? 1 : 0) << 56;
    records.push_back(r);
  }
  cell.restore_layer_mute_solo(records);
}

Track* findHistoryTrack(Song* song, Track* track, int32_t trackId) {
  if (!song) return nullptr;
  std::lock_guard lock(song->structureMutex);
  if (track) {
    return std::find(song->tracks.begin(), song->tracks.end(), track) != song->tracks.end() ? track : nullptr;
  }
  return song->get_track_by_id(trackId);
}

PluginFactory* historyPluginSlot(Song* song, int32_t trackId, int32_t slot) {
  if (!song || slot < 0 || slot >= Track::kPluginSlotCount) return nullptr;
  if (trackId == -2) return song->master ? song->master->plugin_slot(slot) : nullptr;
  std::lock_guard lock(song->structureMutex);
  Track* track = song->get_track_by_id(trackId);
  return track ? track->pluginSlots[static_cast<size_t>(slot)] : nullptr;
}

bool applySessionHistoryAction(CoreThread& core, SessionHistoryAction& action, SessionHistoryAction& opposite) {
  Song* song = core.song();
  if (!song) return false;
  opposite.gestureId = action.gestureId;
  if (auto refuse = g_refuseSeam.load(std::memory_order_acquire); refuse && refuse(action)) return false;

  HistoryEnginePause pause(core.audioServer(), PausesEngine(action.kind));
  switch (action.kind) {
    case K::TrackRestore:
      return ApplyTrackRestore(core, song, action, opposite);
    case K::TrackRemove:
      return ApplyTrackRemove(core, song, action, opposite);
    case K::SceneRestore: {
      // Where the row goes back; the song empties the record once the cells are in, and the
      // emptied record's room goes with the opposite for the row's next removal.
      const int32_t index = std::min(song->sceneCount, std::max(action.sceneRemoval.sceneIndex, 0));
      if (!song->restore_removed_scene(action.sceneRemoval)) return false;
      opposite.kind = K::SceneRemove;
      opposite.sceneIndex = index;
      opposite.sceneRemoval = std::move(action.sceneRemoval);
      return true;
    }
    case K::SceneRemove: {
      // The removal fills the room the record carries (made with the row), then moves on with
      // the opposite.
      SceneRemovalRecord removal = std::move(action.sceneRemoval);
      if (!song->delete_scene(action.sceneIndex, removal)) {
        song->clear_scene_removal_record(removal);
        action.sceneRemoval = std::move(removal);
        return false;
      }
      opposite.kind = K::SceneRestore;
      opposite.sceneIndex = action.sceneIndex;
      opposite.sceneRemoval = std::move(removal);
      return true;
    }
    case K::SceneSlotsRestore:
      return ApplySceneSlotsRestore(song, action, opposite);
    case K::CellRestore:
      return ApplyCellRestore(core, song, action, opposite);
    case K::CellPairRestore:
      return ApplyCellPairRestore(core, song, action, opposite);
    case K::LayerRestore:
      return ApplyLayerRestore(core, song, action, opposite);
    case K::LayerRemove:
      return ApplyLayerRemove(core, song, action, opposite);
    case K::TrackCellsRestore:
      return ApplyTrackCellsRestore(core, song, action, opposite);
    case K::LayerMuteSolo:
      return ApplyLayerMuteSolo(core, song, action, opposite);
    case K::MidiClipEvents:
      return ApplyMidiClipEvents(core, song, action, opposite);
    case K::ClipRemove:
      return ApplyClipRemove(song, action, opposite);
    case K::ClipRestore:
      return ApplyClipRestore(song, action, opposite);
    case K::RmTakeRestore:
    case K::RmTakeRemove:
      return ApplyRmTake(core, song, action, opposite);
    case K::RmCaptureIssue:
      return ApplyRmCaptureIssue(core, song, action, opposite);
    case K::TrackMove:
    case K::SceneMove:
      return ApplyMove(song, action, opposite);
    case K::MidiMappingEdit:
      return ApplyMidiMappingEdit(core, song, action, opposite);
    case K::PluginPreset:
      return false;
    default:
      break;
  }
  if (IsPluginKind(action.kind)) return ApplySessionHistoryPlugin(core, song, action, opposite);
  return ApplySessionHistoryValue(core, song, action, opposite);
}

void ForgetHistoryActionResources(SessionHistoryAction& action) noexcept {
  action.retainedTrack = nullptr;
  action.retainedCell = nullptr;
  action.retainedOtherCell = nullptr;
  action.retainedCells.clear();
  action.retainedMidiMappings.clear();
  action.sceneRemoval.removedScenes.clear();
  action.clip = nullptr;
  action.layer = nullptr;
  action.plugin.reset();
}

namespace {

void DeleteRetainedTrack(Track* track) { delete track; }
void DeleteRetainedCell(Scene* cell) { delete cell; }
void DeleteRetainedMapping(MidiMapping* mapping) { delete mapping; }

// A removed layer slot that never came back is released for good: free, content dropped.
void ReleaseRemovedLayerSlot(Layer* layer) {
  if (!layer || !layer->slotFree || !layer->slotReserved) return;
  layer->reset_warp_publication();
  if (layer->scene) {
    layer->scene->remove_layer(layer);
  } else {
    layer->slotReserved = false;
  }
}

}  // namespace

void InstallSessionHistoryDiscarders() {
  HistoryResourceDiscarders discarders;
  discarders.deleteTrack = &DeleteRetainedTrack;
  discarders.deleteScene = &DeleteRetainedCell;
  discarders.deleteMidiMapping = &DeleteRetainedMapping;
  discarders.retireOrDeleteClip = &RetireOrDeleteClip;
  discarders.releaseRemovedLayer = &ReleaseRemovedLayerSlot;
  discarders.dropPlugin = &DropHistoryPlugin;
  SetHistoryResourceDiscarders(discarders);
}

void SetSessionHistoryApplySeamsForTesting(const SessionHistoryApplySeams& seams) {
  g_reclaimSeam.store(seams.reclaimRemovedTrack, std::memory_order_release);
  g_swapSeam.store(seams.swapSceneSlots, std::memory_order_release);
  g_refuseSeam.store(seams.refuseApply, std::memory_order_release);
}

}  // namespace tw
