// The master clip, the record-monitor takes (delete, promote into a cell) and preview notes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "bus/ui_event_publishers.h"
#include "core/loop/core_family_handlers.h"
#include "core/commands/layer_command_support.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "core/history/session_history_action.h"
#include "core/history/session_history_recorder.h"
#include "core/commands/ui_snapshot_builders.h"
#include "core/commands/warp_state_commands.h"
#include "engine/audio_server.h"
#include "engine/scoped_audio_engine_pause.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using R = CoreDispatchResult;

// The master-clip member of the session-setting history kind.
constexpr int kMasterClipSetting = 2;

// Ends early on a missing payload, a missing song or an id that is already the master, so a
// repeated choice adds no history entry and leaves the redo stack intact.
R HandleSetMasterClip(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::SetMasterClip>();
  Song* song = ctx.song;
  if (!p || !song || p->clipId == song->masterClipId) return R::kDone;
  // Must be read before the assignment below, because the recorder needs both the old and the new
  // id.
  const int32_t before = song->masterClipId;
  ctx.loop.history().clearRedoStack();
  song->masterClipId = p->clipId;
  ctx.loop.recorder().recordSessionSetting(kMasterClipSetting, before, p->clipId);
  const int32_t id = p->clipId;
  PublishMasterClipChanged(&id);
  song->bump_edit_revision();
  return R::kDone;
}

// Once the payload is present, every path ends in one published result, with either ok set or an
// error text. The take leaves the track's list under the lock; history, purge and notices follow
// after it is released.
R HandleRmTakeDelete(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::RmTakeDelete>();
  if (!p) return R::kDone;
  RmTakeDeleteResult result;
  result.trackId = p->trackId;
  result.clipId = p->clipId;
  Song* song = ctx.song;
  Track* track = song ? song->get_track_by_id(p->trackId) : nullptr;
  // The song is tested before the track because a missing song also leaves track null, and the
  // error should name the first cause.
  if (!song) {
    result.error = "song nullptr";
  } else if (!track) {
    result.error = "track not found";
  } else {
    // Declared outside the lock so it can be filled in while the list is held still and moved into
    // history afterwards.
    SessionHistoryAction action;
    bool removed = false;
    {
      // Held across both the search and the erase, so the position found still belongs to this
      // take when it is removed.
      std::unique_lock lock(song->structureMutex);
      std::vector<int32_t>& takes = track->rmTakeClipIds;
      const auto at = std::find(takes.begin(), takes.end(), p->clipId);
      if (at == takes.end() || !song->get_AudioClip(p->clipId)) {
        result.error = "take or audio clip not found";
      } else {
        action.kind = SessionHistoryKind::RmTakeRestore;
        action.track = track;
        action.trackId = track->id;
        action.clipId = p->clipId;
        // Holds the take's position in rmTakeClipIds, not a track's index. It is worked out before
        // the erase, which invalidates the iterator: with takes 7, 9, 12, deleting 9 stores 1.
        action.trackIndex = static_cast<int32_t>(at - takes.begin());
        removed = std::erase(takes, p->clipId) > 0;
        if (!removed) result.error = "take not found";
      }
    }
    if (removed) {
      // Noted before the purge runs, so the answer reflects the state at the moment of deletion.
      const bool wasMaster = song->masterClipId == p->clipId;
      ctx.loop.history().clearRedoStack();
      ctx.loop.history().recordEdit(std::move(action));
      song->purge_unused_clips();
      {
        std::lock_guard lock(song->structureMutex);
        // Removing the take does not prove that the clip left the pool, so the pool is asked again
        // after the purge, under a fresh lock.
        result.deletedFromPool = song->get_AudioClip(p->clipId) == nullptr;
      }
      ctx.core.markTrackStateDirty_(track->id);
      song->bump_edit_revision();
      // A clip that survives the purge keeps its master role, and no pool notice goes out.
      if (result.deletedFromPool) {
        if (wasMaster) {
          song->masterClipId = -1;
          const int32_t none = -1;
          PublishMasterClipChanged(&none);
        }
        MaterialEditMasterClipRepair(ctx.core, "rm-take-delete");
        PublishClipsPool();
      }
      result.ok = true;
    }
  }
  PublishRmTakeDeleteResult(result);
  return R::kDone;
}

// Returns null when the promotion may go ahead, otherwise the refusal text. The order matters:
// each test clears the pointers or index that a later one uses. The caller holds the structure
// lock whenever there is a song.
const char* PromoteRefusal(Song* song, Track* source, Track* target, const cmd::RmTakePromoteToCell& p) {
  if (!song) return "song nullptr";
  if (!source || !target) return "track not found";
  const std::vector<int32_t>& takes = source->rmTakeClipIds;
  if (std::find(takes.begin(), takes.end(), p.clipId) == takes.end()) return "take not found in source track";
  if (target->type.load() != TrackType::kAudio) return "target track is not audio";
  // With 8 scenes, ids 0 to 7 pass, while -1 and 8 are refused.
  if (p.targetSceneId < 0 || static_cast<size_t>(p.targetSceneId) >= target->scenes.size()) {
    return "target scene out of range";
  }
  // An index within range can still point at an empty slot.
  if (!target->scenes[static_cast<size_t>(p.targetSceneId)]) return "target scene null";
  return nullptr;
}

// Adds the take's clip to the target scene as a new layer. The source track's take list is only
// read, so the take stays there.
R HandleRmTakePromoteToCell(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::RmTakePromoteToCell>();
  if (!p) return R::kDone;
  RmTakePromoteResult result;
  result.trackId = p->sourceTrackId;
  result.clipId = p->clipId;
  result.targetTrackId = p->targetTrackId;
  result.targetSceneId = p->targetSceneId;
  Song* song = ctx.song;
  Layer* layer = nullptr;
  Track* target = nullptr;
  {
    // Starts without a mutex because the mutex lives in the song; with no song it stays empty and
    // the refusal below reports that.
    std::unique_lock<RecursivePiMutex> lock;
    if (song) lock = std::unique_lock(song->structureMutex);
    Track* source = song ? song->get_track_by_id(p->sourceTrackId) : nullptr;
    target = song ? song->get_track_by_id(p->targetTrackId) : nullptr;
    if (const char* refusal = PromoteRefusal(song, source, target, *p)) {
      result.error = refusal;
    } else {
      {
        // The inner block bounds the pause to adding and preparing the layer; history is recorded
        // after it ends.
        ScopedAudioEnginePause pause(ctx.core.audioServer());
        layer = target->scenes[static_cast<size_t>(p->targetSceneId)]->add_layer_from_pool(p->clipId);
        if (layer) {
          layer->reset_playback();
          song->check_if_is_master(layer, true, -1);
          FitImportedLayerToFirstBar(target, layer);
        }
      }
      if (!layer) {
        result.error = "could not add layer from pool";
      } else {
        result.ok = true;
        result.layerId = layer->Id;
        // Cleared only once a layer exists, so a refused or failed promotion leaves redo usable.
        ctx.loop.history().clearRedoStack();
        ctx.loop.recorder().recordLayerAdded(target, p->targetSceneId, layer);
      }
    }
  }
  // ok is set only where song, target and layer are all non-null, so the calls below need no
  // checks of their own. The structure lock taken above has been released by now.
  if (result.ok) {
    PublishSceneLayersNotice(p->targetTrackId, p->targetSceneId, false);
    ctx.core.markSceneLayersDirty_(p->targetTrackId, p->targetSceneId);
    ctx.core.markTrackStateDirty_(p->targetTrackId);
    song->mark_cell_edited(target, p->targetSceneId);
  }
  PublishRmTakePromoteResult(result);
  return R::kDone;
}

// Built-in effects never take notes; a bypassed or unloaded instrument neither.
bool TakesPreviewNotes(PluginFactory* holder, IPlugin*& plugin, std::shared_ptr<IPlugin>& keep) {
  if (!holder || holder->isBypassed()) return false;
  // keep shares ownership while plugin is just a raw view of it, so the caller must hold keep for
  // as long as it uses plugin.
  keep = holder->getPlugin();
  plugin = keep.get();
  if (!plugin || !plugin->isLoaded() || !plugin->isInstrument()) return false;
  const PluginType type = plugin->getPluginType();
  return type == PluginType::VST3 || type == PluginType::VST2;
}

// Offers the note to each plugin slot in turn, then counts it once on the track however many
// plugins took it.
R HandleMidiPreviewNote(CoreDispatchContext& ctx, CoreCommand& command) {
  const auto* p = command.getIf<cmd::MidiPreviewNote>();
  Song* song = ctx.song;
  Track* track = p && song ? song->get_track_by_id(p->trackId) : nullptr;
  if (!track) return R::kDone;
  int sent = 0;
  for (int slot = 0; slot < Track::kPluginSlotCount; ++slot) {
    IPlugin* plugin = nullptr;
    std::shared_ptr<IPlugin> keep;
    if (!TakesPreviewNotes(track->plugin_slot_holder(slot), plugin, keep)) continue;
    plugin->sendNoteEvent(p->channel, p->pitch, p->noteOn != 0, static_cast<float>(p->velocity), 0);
    ++sent;
  }
  // A note that no plugin accepted is not counted.
  if (sent == 0) return R::kDone;
  const uint8_t channel = static_cast<uint8_t>(p->channel & 0x0F);
  // Builds a MIDI status byte: on channel 3, note-on gives 0x93 and note-off 0x83.
  const uint8_t status = static_cast<uint8_t>((p->noteOn ? 0x90 : 0x80) | channel);
  // A note-off is counted with velocity 0, whatever the command carried.
  const uint8_t velocity = p->noteOn ? static_cast<uint8_t>(p->velocity & 0x7F) : 0;
  track->count_note_event(status, static_cast<uint8_t>(p->pitch & 0x7F), velocity);
  return R::kDone;
}

}  // namespace

// Maps a command's alternative index to its handler, the only way to the handlers above from
// outside this unit. Null means the command does not belong to this group.
CoreCommandHandler MasterClipTakesPreviewHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::SetMasterClip>: return &HandleSetMasterClip;
    case kCoreCommandAlternative<cmd::RmTakeDelete>: return &HandleRmTakeDelete;
    case kCoreCommandAlternative<cmd::RmTakePromoteToCell>: return &HandleRmTakePromoteToCell;
    case kCoreCommandAlternative<cmd::MidiPreviewNote>: return &HandleMidiPreviewNote;
    default: return nullptr;
  }
}

}  // namespace tw
