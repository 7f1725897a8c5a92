// Track structure commands: create, add, delete and reorder tracks, and the quantize-mode
// change that may need bigger layer pools.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"
#include "bus/prepared_track_payload.h"
#include "bus/track_list.h"
#include "core/loop/core_family_handlers.h"
#include "core/commands/core_handler_support.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/warp_state_commands.h"
#include "core/history/session_history_action.h"
#include "core/history/session_history_operations.h"
#include "core/plugin_work/plugin_snapshot_files.h"
#include "core/commands/track_quantize_mode_commit.h"
#include "core/commands/track_id_follow.h"
#include "core/commands/session_edit_kits.h"
#include "core/commands/track_structure_support.h"
#include "core/commands/ui_snapshot_builders.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "session/layers/layer.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using R = CoreDispatchResult;

// True when the track already plays out of the master's channels. Compared where the lists are
// kept, without copying them.
bool PlaysOutOfMasterChannels(Master& master, Track& track) {
  std::lock_guard lock(track.channelsMutex);
  return master.outChs_equal(track.outChannels);
}

// What every new track gets once it is in the list, and its undo record, which gives the other
// tracks back the names they had before it came. `namesRoom`: room for the names its undo and
// redo note in turn. A track prepared off this thread comes fitted to the device and routed, and
// the fitting here finds nothing to change.
void FinishNewTrack(CoreDispatchContext& ctx, Track& track, std::vector<TrackNameNote> namesBefore,
                    std::vector<TrackNameNote> namesRoom = {}) {
  track.onAudioReady();
  track.set_engine_active(true);
  // A track on the master bus plays out of the master's channels, which need not be the device's
  // first pair it was made with.
  if (ctx.song->master && track.is_routed_to_master() && !PlaysOutOfMasterChannels(*ctx.song->master, track)) {
    applyTrackOutputRouting(&track, ctx.song->master->get_outChs(), "master");
  }
  int32_t index = -1;
  {
    std::lock_guard lock(ctx.song->structureMutex);
    const auto& tracks = ctx.song->tracks;
    const auto it = std::find(tracks.begin(), tracks.end(), &track);
    if (it != tracks.end()) index = static_cast<int32_t>(it - tracks.begin());
  }
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::TrackRemove;
  action.track = &track;
  action.trackId = track.id;
  action.trackIndex = index;
  action.trackNames = std::move(namesBefore);
  action.trackNamesRoom = std::move(namesRoom);
  ctx.loop.history().recordEdit(std::move(action));
}

// "Track <n>" or "RM Track <n>" by the track's place in its family, the default name that
// renumbering keeps up to date. Caller holds the structure mutex.
void GiveDefaultName(Song& song, Track& track) {
  const bool rm = IsRecordMonitorFamily(track);
  track.set_name(std::string(rm ? "RM Track " : "Track ") + std::to_string(TrackOrdinalForDefaultName(song, &track, rm)));
}

R HandleTrackCreate(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackCreate>();
  if (!p) return R::kDone;
  if (!ctx.song) {
    TW_LOG(1, 1) << "[CORETHREAD] CreateTrack: song_ == nullptr" << '\n';
    return R::kDone;
  }
  Song& song = *ctx.song;
  Track* created = nullptr;
  std::vector<TrackNameNote> names;
  {
    std::lock_guard lock(song.structureMutex);
    names = CaptureTrackNames(song);
    if (!song.get_track_by_id(p->trackId)) created = song.add_track(p->trackId, 0, p->quantizeMode, false);
    // The constructor's "Track <id>" counts from 0 and names no place; renumbering would take it
    // for a default name of another place and rename the track on a later move or delete, which
    // undoing that edit does not give back.
    if (created) GiveDefaultName(song, *created);
  }
  if (!created) return R::kDone;
  FinishNewTrack(ctx, *created, std::move(names));
  TrackList list = makeTrackList(&song);
  UiEvent event = UiEvent::From(list);
  TryPublishMovedUiEvent(event);
  ctx.core.publishTrackState_(created->id);
  ctx.core.clearPendingUiSnapshotDirtyForStructureChange_("track-create");
  PublishSessionStructureChange("track-create");
  return R::kDone;
}

// Adopts the prepared track when it has the song's scene count and the requested mode; either
// goes into the list at `place`. A prepared track that no longer fits is refused when its poster
// made room for the edit (nothing is built here then: null); otherwise it is parked and a fresh
// one made. Caller holds the structure mutex.
Track* AdoptOrCreate(Song& song, int32_t id, int32_t mode, int place,
                     const std::shared_ptr<ui_cmd::PreparedTrackPayload>& prepared, bool prepareOnly, bool& adopted,
                     bool& fallback) {
  Track* candidate = prepared ? prepared->track : nullptr;
  if (candidate) {
    if (static_cast<int>(candidate->scenes.size()) == song.sceneCount && candidate->quantizeMode == mode) {
      prepared->track = nullptr;
      song.attach_track(candidate, id);
      song.insert_track(candidate, place, true);
      adopted = true;
      return candidate;
    }
    TW_LOG(1, 1) << "[DIAG] TrackAddPreparedFallback trackId=" << id << " preparedScenes=" << candidate->scenes.size()
                 << " currentScenes=" << song.sceneCount << " preparedQMode=" << candidate->quantizeMode
                 << " requestedQMode=" << mode << '\n';
    // Left in the payload, which goes off this thread with the command.
    if (prepareOnly) return nullptr;
    prepared->track = nullptr;
    song.retain_removed_track(candidate);
    fallback = true;
  }
  Track* created = song.create_track(id, mode, false);
  song.insert_track(created, place, true);
  return created;
}


R HandleTrackAdd(CoreDispatchContext& ctx, CoreCommand& command) {
  auto* p = command.getIf<cmd::TrackAdd>();
  if (!p) return R::kDone;
  if (!ctx.song) {
    TW_LOG(1, 1) << "[CORETHREAD] CreateTrackDetailed: song_ == nullptr" << '\n';
    return R::kDone;
  }
  Song& song = *ctx.song;
  const auto start = std::chrono::steady_clock::now();
  bool hasMappings = false;
  {
    std::lock_guard mappings(song.midiMappingMutex);
    hasMappings = !song.midiMappings.empty();
  }
  const int trackCount = static_cast<int>(song.tracks.size());
  int place = trackCount;
  {
    std::lock_guard lock(song.structureMutex);
    place = song.place_for_new_track(p->insertIndex);
  }
  OptionalEnginePause pause(ctx.core.audioServer(), place < trackCount && hasMappings);
  const std::shared_ptr<ui_cmd::PreparedTrackPayload> prepared = p->prepared ? *p->prepared : nullptr;
  TrackListKit* kit = p->room.as<TrackListKit>();
  Track* track = nullptr;
  bool adopted = false;
  bool fallback = false;
  bool refused = false;
  std::vector<TrackNameNote> names;
  std::vector<TrackNameNote> namesRoom;
  {
    std::lock_guard lock(song.structureMutex);
    if (kit) {
      // The list and the names go into the room the request made: nothing is allocated here.
      refused = !MakeTrackListRoom(song, *kit);
      // Only the tracks from the new one's place on can be renamed by it.
      CaptureTrackNamesInto(song, kit->names, static_cast<size_t>(place));
      names = std::move(kit->names);
      namesRoom = std::move(kit->namesRoom);
    } else {
      names = CaptureTrackNames(song);
    }
    const int32_t id = (p->trackId >= 0 && !song.get_track_by_id(p->trackId)) ? p->trackId : NextFreeTrackId(song);
    const InternalInputSources inputs(song);
    if (!refused) track = AdoptOrCreate(song, id, p->quantizeMode, place, prepared, kit != nullptr, adopted, fallback);
    refused = refused || (kit && !track);
    if (track) {
      // A track the request built comes with the cells of its kind (PrepareNewMidiTrackCells for
      // a MIDI track): they are not walked again here.
      const bool cellsBuilt = adopted && track->type.load() == p->trackType;
      if (p->isRecordMonitor) {
        track->set_is_record_monitor(true);
      } else {
        if (!cellsBuilt) track->set_type(p->trackType);
        track->set_monitor_style(std::clamp(p->monitorStyle, 0, 2));
      }
      if (track->type.load() == TrackType::kMidi) {
        track->set_midi_output_mode(SharedPreferencesSnapshot()->defaultTrackMidiOutputMode);
        if (!cellsBuilt) PrepareNewMidiTrackCells(*track);
      }
      // Ids are places: the tracks behind the new one move up, and every internal input stays
      // on the track it came from.
      song.renumber_tracks_from(static_cast<size_t>(place));
      inputs.reattach();
      GiveDefaultName(song, *track);
    }
  }
  pause.end();
  if (refused) {
    // The names and their room go back with the command.
    kit->names = std::move(names);
    kit->namesRoom = std::move(namesRoom);
    RefuseStaleSessionEdit("addTrack", "scenes-mode-or-room-changed");
  }
  if (track) {
    FinishNewTrack(ctx, *track, std::move(names), std::move(namesRoom));
    ctx.core.clearPendingUiSnapshotDirtyForStructureChange_("track-add");
    PublishSessionStructureChange("track-add");
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  TW_LOG(1, 1) << "[DIAG] TrackAddCoreCommit trackId=" << (track ? track->id : -1) << " prepared=" << (adopted ? 1 : 0)
               << " preparedFallback=" << (fallback ? 1 : 0) << " commitUs=" << us.count() << '\n';
  return R::kDone;
}

// Renders a few blocks at once after a delete, so removing a track while the song plays does
// not run the ring dry.
void RefillAfterDelete(Song& song, AudioServer* audio) {
  if (!audio || audio->engineEnabled.load() == 0 || audio->streamActive.load() == 0 || !audio->hasSelectedDevice()) {
    return;
  }
  const uint64_t frames = audio->framesPerBuffer.load();
  uint64_t lead = frames < 17 ? 8 : frames < 33 ? 6 : frames < 129 ? 4 : 2;
  const std::shared_ptr<const EngineTrackList> live = song.engine_track_snapshot();
  if (song.is_any_track_recording() || (live && audio->anyTrackAudible(*live))) lead = 1;
  lead = std::min<uint64_t>(lead, 31);
  for (uint64_t renders = 0; renders < lead && audio->outputRingDepth() < lead; ++renders) audio->updateBuffers();
}

// Deletes one target; true when it left the list. `kit`: the room the request made for the
// delete's record (null: none).
bool DeleteOneTrack(CoreDispatchContext& ctx, Track* target, TrackListKit* kit) {
  Song& song = *ctx.song;
  CoreThread& core = ctx.core;
  // A delete before this one in the same batch renumbered the tracks waiting records name.
  FollowRenumberedTracks(core, ctx.loop);
  bool hasMappings = false;
  {
    std::lock_guard mappings(song.midiMappingMutex);
    hasMappings = !song.midiMappings.empty();
  }
  OptionalEnginePause pause(core.audioServer(), hasMappings);
  SessionHistoryAction action;
  bool deleted = false;
  {
    std::lock_guard lock(song.structureMutex);
    const auto it = std::find(song.tracks.begin(), song.tracks.end(), target);
    if (it == song.tracks.end() || !target || target->is_return_track()) return false;
    const int32_t index = static_cast<int32_t>(it - song.tracks.begin());
    const int32_t id = target->id;
    std::vector<RetainedPluginLoad> loads = core.retainPendingPluginLoadsForTrack_(id);
    const bool followed = core.followArmSelection.trackId == id;
    std::vector<Track*> dependents;
    for (Track* other : song.tracks) {
      if (other && other != target && other->internalInputSourceKind == InternalInputSource::kFromTrack &&
          other->internalInputSourceTrackId == id) {
        dependents.push_back(other);
      }
    }
    const InternalInputSources inputs(song);
    if (kit) {
      // Only the tracks from the deleted one's place on can be renamed by it.
      CaptureTrackNamesInto(song, kit->names, static_cast<size_t>(index));
      action.trackNames = std::move(kit->names);
      action.trackNamesRoom = std::move(kit->namesRoom);
    } else {
      action.trackNames = CaptureTrackNames(song);
    }
    action.retainedMappingPositions = TrackMappingPositions(song, index);
    std::vector<MidiMapping*> removedMappings;
    // The record keeps the track: it never goes through the song's list of removed tracks.
    deleted = song.take_track_out(target, &removedMappings);
    inputs.reattach();
    for (Track* other : deleted ? dependents : std::vector<Track*>{}) {
      action.internalInputDependents.push_back({other, other->id, other->internalInputTapPoint});
      other->set_internal_input_source_kind(0);
      other->set_internal_input_source_track_id(-1);
      other->set_internal_input_tap_point(0);
      core.markTrackStateDirty_(other->id);
    }
    if (followed) {
      core.forgetArmFollowTrack_(id);
      Track* selected = song.get_selected_track();
      if (SharedPreferencesSnapshot()->armBehavior == CoreThread::kArmFollowSelection && selected &&
          !selected->is_return_track()) {
        core.applyArmBehaviorOnSelect_(selected);
      }
    }
    action.kind = SessionHistoryKind::TrackRestore;
    action.trackIndex = index;
    action.trackId = id;
    action.retainedMidiMappings = std::move(removedMappings);
    if (deleted) {
      action.retainedTrack = target;
      // The delete's undo brings the track back with the loads it was still waiting for.
      action.retainedPluginLoads = std::move(loads);
    } else {
      core.requeueRetainedPluginLoads_(*target, loads);
    }
  }
  pause.end();
  if (!deleted) return false;
  ctx.loop.history().recordEdit(std::move(action));
  MaterialEditMasterClipRepair(core, "track-delete");
  RefillAfterDelete(song, core.audioServer());
  return true;
}

R HandleTrackDelete(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackDelete>();
  if (!p) return R::kDone;
  if (!ctx.song) {
    TW_LOG(1, 1) << "[CORETHREAD] TrackDelete: song_ == nullptr" << '\n';
    return R::kDone;
  }
  Song& song = *ctx.song;
  const bool batch = p->batch && !p->batch->empty();
  if (batch && p->sessionGeneration != song.projectSessionGeneration.load()) {
    TW_LOG(1, 1) << "[DIAG] TrackDeleteBatch skipped=stale_session" << '\n';
    return R::kDone;
  }
  // The batch's own list, or the one track the id names: no list is made here.
  Track* single = batch ? nullptr : song.get_track_by_id(p->trackId);
  Track* const* targets = batch ? p->batch->data() : &single;
  const size_t count = batch ? p->batch->size() : (single ? 1 : 0);
  // One room per target, in order, when the request made them.
  std::vector<TrackListKit>* kits = p->room.as<std::vector<TrackListKit>>();
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    TrackListKit* kit = kits && i < kits->size() ? &(*kits)[i] : nullptr;
    any = DeleteOneTrack(ctx, targets[i], kit) || any;
  }
  if (any) {
    ctx.core.clearPendingUiSnapshotDirtyForStructureChange_("track-delete");
    PublishSessionStructureChange("track-delete");
  }
  return R::kDone;
}

R HandleTrackReorder(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::TrackReorder>();
  if (!p) return R::kDone;
  if (!ctx.song) {
    TW_LOG(1, 1) << "[CORETHREAD] TrackReorder: song_ == nullptr" << '\n';
    return R::kDone;
  }
  Song& song = *ctx.song;
  OptionalEnginePause pause(ctx.core.audioServer(), true);
  bool moved = false;
  int32_t landed = -1;
  // The names the move may renumber (those from the nearer of its two places on) go into the room
  // the request made; the room stays in the command, freed off this thread, when nothing moves.
  std::vector<TrackNameNote> unnoted;
  auto* room = p->names.as<std::vector<TrackNameNote>>();
  std::vector<TrackNameNote>& names = room ? *room : unnoted;
  {
    std::lock_guard lock(song.structureMutex);
    const int count = static_cast<int>(song.tracks.size());
    if (count >= 2 && p->fromIndex >= 0 && p->fromIndex < count && p->toIndex >= 0 && p->toIndex < count &&
        p->fromIndex != p->toIndex) {
      CaptureTrackNamesInto(song, names, static_cast<size_t>(std::min(p->fromIndex, p->toIndex)));
      Track* moving = song.tracks[static_cast<size_t>(p->fromIndex)];
      moveTrackKeepingInternalInputs(song, p->fromIndex, p->toIndex);
      const auto it = std::find(song.tracks.begin(), song.tracks.end(), moving);
      landed = static_cast<int32_t>(it - song.tracks.begin());
      moved = landed != p->fromIndex;
    }
  }
  pause.end();
  if (!moved) return R::kDone;
  SessionHistoryAction action;
  action.kind = SessionHistoryKind::TrackMove;
  action.slot = landed;
  action.otherSlot = p->fromIndex;
  action.trackNames = std::move(names);
  ctx.loop.history().recordEdit(std::move(action));
  ctx.core.clearPendingUiSnapshotDirtyForStructureChange_("track-reorder");
  PublishSessionStructureChange("track-reorder");
  return R::kDone;
}

R HandleTrackSetQuantizeMode(CoreDispatchContext& ctx, CoreCommand& command) {
  auto* p = command.getIf<cmd::TrackSetQuantizeMode>();
  if (!p) return R::kDone;
  QuantizeModeCommit commit;
  commit.trackId = p->trackId;
  commit.mode = p->mode;
  if (p->prepared) commit.growth = *p->prepared;
  CommitTrackQuantizeModeCore(ctx.core, ctx.loop, std::move(commit), true);
  return R::kDone;
}

}  // namespace

CoreCommandHandler TrackStructureHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::TrackCreate>:
      return &HandleTrackCreate;
    case kCoreCommandAlternative<cmd::TrackAdd>:
      return &HandleTrackAdd;
    case kCoreCommandAlternative<cmd::TrackDelete>:
      return &HandleTrackDelete;
    case kCoreCommandAlternative<cmd::TrackReorder>:
      return &HandleTrackReorder;
    case kCoreCommandAlternative<cmd::TrackSetQuantizeMode>:
      return &HandleTrackSetQuantizeMode;
    default:
      return nullptr;
  }
}

}  // namespace tw
