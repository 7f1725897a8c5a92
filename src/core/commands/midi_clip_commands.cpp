/*
 * Replaces the notes of one layer with the list sent by the piano roll and makes the edit
 * undoable. Under the song's structure mutex it finds the layer, records what would be lost,
 * installs the new events as pending and pushes the history entry. Once the lock is released it
 * marks the scene's layers dirty and runs the master clip repair.
 */
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "core/history/session_history_recorder.h"
#include "core/commands/warp_state_commands.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// Room given to each of the two event lists of a new clip before the layer receives it.
constexpr size_t kNewClipEventReserve = 2048;

// The piano roll's note list becomes the layer's edited event list. A layer that held audio
// becomes a MIDI layer; its cell is recorded first, so one undo brings the audio back.
CoreDispatchResult HandleMidiClipSetNotes(CoreDispatchContext& ctx, CoreCommand& command) {
  auto* p = command.getIf<cmd::MidiClipSetNotes>();
  Song* song = ctx.song;
  if (!p || !song) return CoreDispatchResult::kDone;
  SessionHistory& history = ctx.loop.history();
  {
    // Held from the lookup to the history push, so the track and layer pointers are used only
    // under the lock.
    std::lock_guard lock(song->structureMutex);
    Track* track = song->get_track_by_id(p->trackId);
    Layer* layer = song->get_layer(p->trackId, p->sceneIndex, p->layerId);
    if (!layer || layer->slotFree) return CoreDispatchResult::kDone;

    // Taken before the audio is dropped, because it later decides which kind of history entry the
    // edit gets.
    const bool wasMidi = layer->midi && !layer->clip;
    std::vector<MidiEvent> oldEvents;
    uint32_t oldLength = 0;
    if (wasMidi) MidiClip::get_events(layer->midi, oldEvents, oldLength);
    // A command without a list counts as an empty one, which clears the notes.
    std::vector<MidiEvent> events = p->events ? *p->events : std::vector<MidiEvent>{};

    if (layer->clip) {
      // Dropping the audio without a record would lose it for good: the cell as it is now is
      // recorded first, and without that record the audio stays.
      Scene* before = track ? cloneCellForHistory(track, p->sceneIndex) : nullptr;
      // Also reached when the track was not found, so the code below can use track freely. Nothing
      // has been changed at this point.
      if (!before) {
        TW_LOG(1, 1) << "[UI->Core] MidiClipSetNotes kept the audio of track=" << p->trackId
                     << " scene=" << p->sceneIndex << " layer=" << p->layerId << ": its cell could not be recorded\n";
        return CoreDispatchResult::kDone;
      }
      SessionHistoryAction cell;
      cell.kind = SessionHistoryKind::CellRestore;
      cell.track = track;
      cell.trackId = track->id;
      cell.sceneIndex = p->sceneIndex;
      cell.currentScene = track->currentSceneIndex;
      cell.retainedCell = before;
      history.clearRedoStack();
      history.pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(cell));
      layer->reset_warp_publication();
      layer->clip = nullptr;
    }
    if (!layer->midi) {
      auto* clip = new MidiClip();
      clip->events.reserve(kNewClipEventReserve);
      clip->pendingEvents.reserve(kNewClipEventReserve);
      layer->set_midi_clip(clip);
    }
    // The new events are needed twice: this copy goes to the clip, and the original is moved into
    // the history entry below.
    std::vector<MidiEvent> installed = events;
    MidiClip::set_pending_events(layer->midi, installed, p->lengthSamples);
    if (p->resetPlayback) {
      layer->reset_midi_playback_state();
    } else {
      // Without a reset, playback goes on and the layer is only flagged for a resync.
      layer->midiResync = true;
    }
    history.clearRedoStack();
    song->mark_cell_edited(layer->scene);
    // Only a layer that was already MIDI gets an event entry; for one that held audio, the cell
    // entry above covers the whole edit.
    if (wasMidi && track) {
      SessionHistoryAction action;
      action.kind = SessionHistoryKind::MidiClipEvents;
      action.track = track;
      action.trackId = track->id;
      action.sceneIndex = p->sceneIndex;
      action.layer = layer;
      action.layerId = layer->Id;
      action.newMidiEvents = std::move(events);
      action.newMidiLength = static_cast<int32_t>(p->lengthSamples);
      action.oldMidiEvents = std::move(oldEvents);
      action.oldMidiLength = static_cast<int32_t>(oldLength);
      history.pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(action));
    }
  }
  // Both calls stay outside the block above, so they run without the structure mutex held.
  ctx.core.markSceneLayersDirty_(p->trackId, p->sceneIndex);
  MaterialEditMasterClipRepair(ctx.core, "layer-midi-events");
  return CoreDispatchResult::kDone;
}

}  // namespace

CoreCommandHandler MidiClipEventHandlerFor(uint16_t alternative) noexcept {
  return alternative == kCoreCommandAlternative<cmd::MidiClipSetNotes> ? &HandleMidiClipSetNotes : nullptr;
}

}  // namespace tw
