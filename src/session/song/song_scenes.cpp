// Rows of the grid: scene names, deleting, clearing, restoring, moving and copying rows with
// their undo records, launching a row on the bar and publishing the scene state.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/scene_launch_hooks.h"
#include "session/song/scene_track_checks.h"
#include "records/scene_removal_record.h"
#include "session/song/session_services.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// Row edits keep several parallel lists in step under structureMutex: the cells of each track,
// SceneNames, the chain ids and the cycle references, with currentScene and its published copies
// following. Some edits call helpers that lock structureMutex again, so the same thread must be
// able to retake it. Deleting or clearing hands the old cells to a SceneRemovalRecord, which owns
// them until restore_removed_scene or swap_scene_slots takes them back. A launch runs in a fixed
// order: play_scene empties the action queue and queues the row change, emit_scene_state_
// publishes it, then fire_scene adds the record actions.
int ClampIndex(int value, int count) { return std::clamp(value, 0, std::max(count - 1, 0)); }

void QueueAction(Song& song, const SceneTimedActionRequest& request) { SceneQueueAction(song, request); }

SceneTimedActionRequest MakeAction(SceneTimedActionKind kind, int trackId, int scene, bool fromChain) {
  SceneTimedActionRequest r;
  r.kind = kind;
  r.trackId = trackId;
  r.scene = scene;
  r.fromSceneChain = fromChain;
  return r;
}

// Clears a track's prepared recording into another cell (and the record trigger it set).
int64_t SteadyMicros() {
  // A steady clock does not jump when the system time is changed, so the stamps on fire commands
  // stay in order.
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns null for a null track, for an index outside the list and for an empty slot alike, so
// callers need only one test.
Scene* CellAt(const Track* t, int index) {
  if (!t || index < 0 || static_cast<size_t>(index) >= t->scenes.size()) return nullptr;
  return t->scenes[static_cast<size_t>(index)];
}

// The cells from `from` on moved by one row: only theirs change.
void RenumberCells(Track* t, size_t from) {
  // A cell's id must equal its place in the list. Call this after the insert or erase, with the
  // first changed place: after erasing row 1 of 4, the cells with ids 2 and 3 become 1 and 2.
  for (size_t i = from; i < t->scenes.size(); ++i) {
    if (t->scenes[i]) t->scenes[i]->id = static_cast<int32_t>(i);
  }
}

// Tells where row d ends up when row a moves to b. Moving 1 to 3 sends 1 to 3, 2 to 1 and 3 to 2;
// moving 3 to 1 sends 3 to 1, 1 to 2 and 2 to 3. Rows outside that span stay put.
int RemapMovedIndex(int d, int a, int b) {
  if (d == a) return b;
  if (a < b && d > a && d <= b) return d - 1;
  if (a > b && d >= b && d < a) return d + 1;
  return d;
}

}  // namespace

std::string Song::get_scene_name(int index) {
  std::lock_guard lock(structureMutex);
  if (index < 0 || static_cast<size_t>(index) >= SceneNames.size()) return std::string();
  return SceneNames[static_cast<size_t>(index)];
}

void Song::set_scene_name(int index, const std::string& name) {
  std::lock_guard lock(structureMutex);
  // An empty name is ignored, so a row cannot lose its name this way.
  if (name.empty() || index < 0 || static_cast<size_t>(index) >= SceneNames.size()) return;
  SceneNames[static_cast<size_t>(index)] = LimitName(name, NameKind::kScene);
}

// On success name comes back holding the old name and copy holds the new one. False means that
// nothing was exchanged, also when the name is unchanged, though name may already have been
// shortened.
bool Song::exchange_scene_name(int index, std::string& name, std::string& copy) {
  // Shortening comes first, so the comparison below sees the name as it would be stored, and it is
  // done before the lock is taken.
  name.resize(CutUtf8(name, NameLimitBytes(NameKind::kScene)).size());
  std::lock_guard lock(structureMutex);
  if (name.empty() || index < 0 || index >= sceneCount || static_cast<size_t>(index) >= SceneNames.size()) return false;
  std::string& current = SceneNames[static_cast<size_t>(index)];
  if (current == name) return false;
  current.swap(name);
  copy.assign(current);
  return true;
}

void Song::refresh_scene_names() {
  std::lock_guard lock(structureMutex);
  // The list is cut or grown to the row count, then blanks get a default name counted from one, so
  // index 2 becomes "Scene 3". Names already present are not renumbered: deleting the first of
  // three default rows leaves "Scene 2" and "Scene 3".
  SceneNames.resize(static_cast<size_t>(std::max(sceneCount, 0)));
  for (size_t i = 0; i < SceneNames.size(); ++i) {
    if (SceneNames[i].empty()) SceneNames[i] = "Scene " + std::to_string(i + 1);
  }
}

uint64_t Song::get_scene_runtime_serial() const { return sceneRuntimeSerial.load(); }

// Sizes both lists from sceneCount, so a caller that changes the number of rows must update
// sceneCount first.
void Song::reset_scene_cycle_references() {
  const size_t n = static_cast<size_t>(std::max(sceneCount, 0));
  sceneChainCycleBarsReference.assign(n, -1);
  sceneChainCycleBeatsReference.assign(n, -1);
}

void Song::clear_scene_removal_record(SceneRemovalRecord& record) {
  // The record owns the cells in this list. Whoever takes a cell back must null or replace its
  // entry first, or it is freed here while a track still uses it. Null entries are harmless to
  // delete.
  for (Scene* s : record.removedScenes) delete s;
  record.removedScenes.clear();
  record.sceneNames.clear();
  record.sceneChainIds.clear();
  record.trackCurrentScenes.clear();
  record.sceneIndex = -1;
  record.currentScene = 0;
}

bool Song::delete_scene(int index, SceneRemovalRecord& record) {
  std::lock_guard lock(structureMutex);
  // The last remaining row cannot be deleted. On this return the record is untouched; past it,
  // whatever the record held before is freed.
  if (sceneCount < 2 || index < 0 || index >= sceneCount) return false;
  clear_scene_removal_record(record);
  record.sceneIndex = index;
  record.currentScene = currentScene;
  record.sceneChainIds = sceneChainIds;
  // Every track is checked before the first one changes, so a missing cell cannot leave tracks
  // with different numbers of rows.
  for (Track* t : tracks) {
    if (t && !CellAt(t, index)) {
      clear_scene_removal_record(record);
      return false;
    }
  }
  for (Track* t : tracks) {
    if (!t) {
      // Placeholders keep the record's lists in line with tracks, index by index.
      record.removedScenes.push_back(nullptr);
      record.trackCurrentScenes.push_back(-1);
      continue;
    }
    Scene* cell = t->scenes[static_cast<size_t>(index)];
    t->scenes.erase(t->scenes.begin() + index);
    record.removedScenes.push_back(cell);
    const int old = t->currentSceneIndex;
    record.trackCurrentScenes.push_back(old);
    RenumberCells(t, static_cast<size_t>(index));
    int next = old;
    // A track's current row follows its cell. With row 1 deleted, a track on row 3 goes to 2 and a
    // track on row 1 goes to 0; with row 0 deleted, a track on row 0 stays at 0.
    if (index < old) {
      next = old - 1;
    } else if (index == old) {
      next = std::max(old - 1, 0);
    }
    t->currentSceneIndex = ClampIndex(next, static_cast<int>(t->scenes.size()));
  }
  const int oldCount = sceneCount;
  // The count drops before the cycle references are rebuilt, because their size comes from it.
  sceneCount -= 1;
  reset_scene_cycle_references();
  if (static_cast<size_t>(index) < SceneNames.size()) {
    // The chain still uses the old numbering here, which is why the row count from before the
    // deletion is passed along.
    remap_scene_chain_ids_after_delete(index, oldCount);
    // The row's own name, for its undo: the others do not change with the row.
    record.sceneNames.push_back(std::move(SceneNames[static_cast<size_t>(index)]));
    SceneNames.erase(SceneNames.begin() + index);
    if (index < currentScene) {
      currentScene -= 1;
    } else if (index == currentScene) {
      currentScene = std::max(currentScene - 1, 0);
    }
    currentScene = std::clamp(currentScene, 0, std::max(static_cast<int>(SceneNames.size()) - 1, 0));
    // publishedCurrentScene and midiSceneCursor are separate copies of currentScene, so each edit
    // that changes it must store both again and then bring the chain cursor along.
    publishedCurrentScene.store(currentScene);
    midiSceneCursor.store(currentScene);
    sync_scene_chain_cursor_to_scene(currentScene, true);
  }
  refresh_scene_names();
  return true;
}

// Puts an empty cell in each track while the row itself, its name and the row count stay. The old
// cells go into the record, whose sceneNames stays empty because no name was removed. Unlike
// delete_scene, this refuses when any track is null.
bool Song::clear_scene(int index, SceneRemovalRecord& record) {
  std::lock_guard lock(structureMutex);
  if (sceneCount < 1 || index < 0 || index >= sceneCount) return false;
  clear_scene_removal_record(record);
  record.sceneIndex = index;
  record.currentScene = currentScene;
  record.sceneChainIds = sceneChainIds;
  // Every fresh cell is built before any is swapped in, so a failure leaves every row as it was.
  std::vector<Scene*> fresh;
  fresh.reserve(tracks.size());
  const std::string name =
      static_cast<size_t>(index) < SceneNames.size() ? SceneNames[static_cast<size_t>(index)] : std::string();
  for (Track* t : tracks) {
    if (!t || !CellAt(t, index)) {
      // Fresh cells belong to this function until they are swapped in, so a refusal has to free
      // those already built.
      for (Scene* s : fresh) delete s;
      clear_scene_removal_record(record);
      return false;
    }
    Scene* s = new Scene();
    s->song = this;
    s->ownerTrack_ = t;
    s->id = index;
    {
      std::lock_guard cellLock(s->mutex);
      s->name = name;
    }
    // The pool gets the larger of the size for the track's quantize mode and the track's own
    // layerPoolSize, so a cleared cell does not start with fewer slots than the track is set to.
    s->ensure_preallocated_layers(std::max<uint64_t>(Scene::pool_size_for_mode(t->quantizeMode), t->layerPoolSize));
    t->share_samplers_with_scene(s);
    fresh.push_back(s);
  }
  // The tracks and cells were all checked in the loop above and the lock is still held, so they
  // are used here without another test.
  for (size_t i = 0; i < tracks.size(); ++i) {
    Track* t = tracks[i];
    record.removedScenes.push_back(t->scenes[static_cast<size_t>(index)]);
    record.trackCurrentScenes.push_back(t->currentSceneIndex);
    t->scenes[static_cast<size_t>(index)] = fresh[i];
    t->currentSceneIndex = ClampIndex(t->currentSceneIndex, sceneCount);
  }
  reset_scene_cycle_references();
  return true;
}

namespace {
// Names, chain, cycle references, current scene and chain cursor after an undo. A removed row's
// name goes back to its place; every list keeps to the room it had before the edit.
void RestoreRowContext(Song& song, SceneRemovalRecord& record) {
  // Exactly one saved name marks a deleted row; a cleared row saves none. It must go in before
  // refresh_scene_names, which then fits the list to the row count. With "Verse" deleted from row
  // 1, the insert puts it back between its old neighbours.
  if (record.sceneNames.size() == 1 && record.sceneIndex >= 0 &&
      static_cast<size_t>(record.sceneIndex) <= song.SceneNames.size()) {
    song.SceneNames.insert(song.SceneNames.begin() + record.sceneIndex, std::move(record.sceneNames.front()));
  }
  song.refresh_scene_names();
  // The chain is put back before the cursor is synced at the end, so the cursor is placed against
  // the restored chain and current scene.
  song.sceneChainIds = record.sceneChainIds;
  song.sanitize_scene_chain_ids();
  song.reset_scene_cycle_references();
  song.currentScene = std::clamp(record.currentScene, 0, std::max(song.sceneCount - 1, 0));
  song.publishedCurrentScene.store(song.currentScene);
  song.midiSceneCursor.store(song.currentScene);
  song.sync_scene_chain_cursor_to_scene(song.currentScene, true);
}

int RestoredTrackScene(const SceneRemovalRecord& record, size_t i, size_t trackCount, int cells) {
  // The saved rows are used only if there is one for each track; otherwise every track falls back
  // to the record's overall current scene.
  const int wanted = record.trackCurrentScenes.size() == trackCount ? record.trackCurrentScenes[i] : record.currentScene;
  return ClampIndex(wanted, cells);
}
}  // namespace

bool Song::restore_removed_scene(SceneRemovalRecord& record) {
  std::lock_guard lock(structureMutex);
  // Cells are matched to tracks by index, so a record from a different number of tracks is
  // refused. This check and the next come before any change, which leaves the record usable after
  // a refusal.
  if (record.removedScenes.size() != tracks.size()) return false;
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (!tracks[i] || !record.removedScenes[i]) return false;
  }
  // The row returns to its old index, or to the end if there are now fewer rows; a negative index
  // becomes 0.
  const int p = std::min(sceneCount, std::max(record.sceneIndex, 0));
  for (size_t i = 0; i < tracks.size(); ++i) {
    Track* t = tracks[i];
    Scene* cell = record.removedScenes[i];
    // Ownership passes to the track here. Without the null, clearing the record at the end would
    // free a cell that is in use.
    record.removedScenes[i] = nullptr;
    cell->song = this;
    cell->ownerTrack_ = t;
    const size_t at = std::min(static_cast<size_t>(p), t->scenes.size());
    t->scenes.insert(t->scenes.begin() + static_cast<std::ptrdiff_t>(at), cell);
    if (cell->may_hold_slots_in_use()) t->cellsMayHoldUsedSlots.store(true);
    // Starting at the insert position numbers the returned cell as well as those it pushed down.
    RenumberCells(t, at);
    t->currentSceneIndex = RestoredTrackScene(record, i, tracks.size(), static_cast<int>(t->scenes.size()));
  }
  // The count must be raised before RestoreRowContext, which sizes the names and cycle references
  // and clamps the current scene by it.
  set_scene_count(sceneCount + 1);
  RestoreRowContext(*this, record);
  clear_scene_removal_record(record);
  return true;
}

// Works in both directions: after a swap the record holds what the row had, so a second call with
// the same record reverses the first. The row count and names are not exchanged.
bool Song::swap_scene_slots(SceneRemovalRecord& record) {
  std::lock_guard lock(structureMutex);
  const int index = record.sceneIndex;
  // The capacity test belongs to the preconditions: the resize further down must fit in room that
  // was reserved beforehand, so that it does not allocate.
  if (sceneCount < 1 || index < 0 || index >= sceneCount || record.removedScenes.size() != tracks.size() ||
      record.trackCurrentScenes.capacity() < tracks.size()) {
    return false;
  }
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (!tracks[i] || !record.removedScenes[i] || !CellAt(tracks[i], index)) return false;
  }
  // Each track's cell and current scene trade places with the record's; the record keeps what
  // the row held, so nothing is built or freed here.
  const bool perTrack = record.trackCurrentScenes.size() == tracks.size();
  if (!perTrack) record.trackCurrentScenes.resize(tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) {
    Track* t = tracks[i];
    Scene*& slot = t->scenes[static_cast<size_t>(index)];
    Scene* cell = record.removedScenes[i];
    record.removedScenes[i] = slot;
    cell->song = this;
    cell->ownerTrack_ = t;
    cell->id = index;
    t->share_samplers_with_scene(cell);
    slot = cell;
    if (cell->may_hold_slots_in_use()) t->cellsMayHoldUsedSlots.store(true);
    // The wanted row is read before its entry is overwritten. With the track on row 2 and the
    // record holding 0, the track goes to 0 and the record keeps 2 for the next swap.
    const int wanted = perTrack ? record.trackCurrentScenes[i] : record.currentScene;
    record.trackCurrentScenes[i] = t->currentSceneIndex;
    t->currentSceneIndex = ClampIndex(wanted, static_cast<int>(t->scenes.size()));
  }
  // The chain and the current scene trade places too (the lists swap their storage).
  sceneChainIds.swap(record.sceneChainIds);
  // Saved first for the same reason, since the next line overwrites the record's value with the
  // present one.
  const int wantedScene = record.currentScene;
  record.currentScene = currentScene;
  refresh_scene_names();
  sanitize_scene_chain_ids();
  reset_scene_cycle_references();
  currentScene = std::clamp(wantedScene, 0, std::max(sceneCount - 1, 0));
  publishedCurrentScene.store(currentScene);
  midiSceneCursor.store(currentScene);
  sync_scene_chain_cursor_to_scene(currentScene, true);
  return true;
}

void Song::move_scene(int from, int to) {
  std::lock_guard lock(structureMutex);
  if (tracks.empty() || sceneCount <= 1 || from < 0 || to < 0 || from >= sceneCount || to >= sceneCount ||
      from == to) {
    return;
  }
  for (Track* t : tracks) {
    if (!t) continue;
    t->move_scene_slot(from, to);
    // The track stays on the same cell, not on the same number: after moving row 0 to 2, a track
    // on row 1 is on row 0.
    t->currentSceneIndex =
        ClampIndex(RemapMovedIndex(t->currentSceneIndex, from, to), static_cast<int>(t->scenes.size()));
  }
  // Names are moved only when there is exactly one for each row, which also keeps the iterators
  // below within the list.
  if (static_cast<int>(SceneNames.size()) == sceneCount) {
    // Rotated in place: a long name is neither copied nor freed on the core thread.
    const auto a = SceneNames.begin() + from;
    const auto b = SceneNames.begin() + to;
    if (from < to) {
      // Moving down shifts the rows between up by one: A B C D with 0 to 2 becomes B C A D. The
      // other branch does the reverse, so 2 to 0 gives C A B D.
      std::rotate(a, a + 1, b + 1);
    } else {
      std::rotate(b, a, a + 1);
    }
  }
  remap_scene_chain_ids_after_move(from, to);
  reset_scene_cycle_references();
  currentScene = RemapMovedIndex(currentScene, from, to);
  publishedCurrentScene.store(currentScene);
  midiSceneCursor.store(currentScene);
  sync_scene_chain_cursor_to_scene(currentScene, true);
}

// Replaces the target row's content track by track and publishes each copied layer. Tracks that
// lack either cell are skipped. It does not take structureMutex itself.
void Song::copy_scene_cells(int from, int to) {
  for (Track* t : tracks) {
    Scene* source = CellAt(t, from);
    Scene* target = CellAt(t, to);
    if (!source || !target || source == target) continue;
    copy_cell_layers(*source, *target, true, nullptr);
  }
  reset_scene_cycle_references();
}

void Song::copy_cell_layers(Scene& source, Scene& target, bool publish, std::vector<const Layer*>* copiedSources) {
  // The target is emptied before anything is read from the source, so the two must be different
  // cells; copy_scene_cells checks this.
  target.clear_layers();
  target.StopButtonEnabled.store(source.StopButtonEnabled.load(std::memory_order_acquire));
  // Walked by index: copying may grow the target's pool, never the source's.
  for (size_t i = 0; i < source.layers.size(); ++i) {
    Layer* l = source.layers[i];
    if (!l || l->slotFree) continue;
    const bool hasAudio = l->clip && l->clip->frames > 0;
    bool hasMidi = false;
    if (l->midi) {
      // The event lists are read under the clip's own mutex. Pending events count as content only
      // while they are marked valid.
      std::lock_guard midiLock(l->midi->mutex);
      hasMidi = !l->midi->events.empty() || (l->midi->pendingValid && !l->midi->pendingEvents.empty());
    }
    // A layer without audio or MIDI is still copied if it is playing or recording; other empty
    // layers are left out.
    if (!hasAudio && !hasMidi && !l->playing && !l->recording) continue;
    copy_layer_into_scene(l, &target, publish);
    if (copiedSources) copiedSources->push_back(l);
  }
}

Layer* Song::copy_layer_into_scene(Layer* source, Scene* target, bool publish) {
  if (!source || !target) return nullptr;
  Track* owner = target->ownerTrack_;
  // The first blank slot: one that never held a layer, or a free one that holds nothing.
  size_t at = 0;
  while (at < target->layers.size()) {
    const Layer* l = target->layers[at];
    if (!l || (l->slotFree && !l->playing && !l->recording && !l->clip && !l->midi && l->Id < 0)) break;
    ++at;
  }
  // Reaching the end means that no blank slot was found, so a new layer is built. That needs an
  // owner track, whereas a reused slot does not.
  const bool created = at == target->layers.size();
  Layer* slot = nullptr;
  if (created) {
    if (!owner) return nullptr;
    slot = new Layer(owner, target);
  } else {
    slot = target->slot_layer(at);
    if (!slot) return nullptr;
  }
  slot->scene = target;
  if (owner) slot->track = owner;
  slot->reset_warp_publication();
  slot->clip = source->clip;
  // Gives the slot its own copy of the source's MIDI (the pending replacement when one waits),
  // or removes a reused slot's MIDI data.
  MidiClip::copy_from_layer(source, slot);
  slot->slotFree = false;
  slot->slotReserved = false;
  // A new slot joins the pool before it is marked in use and numbered, since both steps work on
  // the target cell.
  if (created) target->layers.push_back(slot);
  target->mark_slot_in_use(slot);
  slot->Id = -1;
  slot->Id = MakeNextLayerName(target, false, nullptr);
  slot->name = "Layer_" + std::to_string(slot->Id);
  slot->playing = true;

  slot->OriginalBars = source->OriginalBars;
  slot->PlaybackBars.store(source->PlaybackBars.load());
  slot->WaveformZoomX = source->WaveformZoomX;
  slot->WaveformViewCenter = source->WaveformViewCenter;
  // If the warp state is not accepted, the copy is left without markers instead of with those of
  // an earlier use.
  if (!slot->set_warp_state(source->WarpEnabled, source->WarpMarkers)) slot->clear_warp_markers();
  slot->bump_phase_revision();
  slot->StartPoint = source->StartPoint;
  slot->EndPoint = source->EndPoint;
  slot->AllowMidiNoteTailsAcrossLoop = source->AllowMidiNoteTailsAcrossLoop;
  // Values above 1 are stored as 1; ReverseSyncMode below is narrowed too, with everything except
  // 1 becoming 0.
  slot->MidiTailOverlapMode = source->MidiTailOverlapMode > 1 ? 1 : source->MidiTailOverlapMode;
  slot->Volume = source->Volume;
  slot->Gain = source->Gain;
  slot->Pan = source->Pan;
  slot->panGainLeft = source->panGainLeft;
  slot->panGainRight = source->panGainRight;
  slot->Reverse = source->Reverse;
  slot->ReverseSyncMode.store(source->ReverseSyncMode.load() == 1 ? 1 : 0);
  slot->OriginalBpm = source->OriginalBpm;
  slot->PlaybackBpm = source->PlaybackBpm;
  slot->TuneSemitones = source->TuneSemitones;
  slot->bump_phase_revision();
  slot->feedbackGain = source->feedbackGain;
  slot->FeedbackCounter = source->FeedbackCounter;
  slot->PlayMode = source->PlayMode;
  slot->Solo = source->Solo;
  slot->Mute = source->Mute;
  slot->FadeIn = source->FadeIn;
  slot->FadeOut = source->FadeOut;
  slot->UseSelection = source->UseSelection;
  slot->PlayStart = source->PlayStart;
  slot->TimeStretchEnabled = source->TimeStretchEnabled;
  // The copy does not take over the source's play position: it starts at zero with its loop index
  // reset.
  slot->set_loop_index(-1);
  slot->seek(0.0f, 0.0f);
  slot->bump_phase_revision();

  // A launch passes over cells whose stop button is off, so a cell that has received a layer gets
  // it switched on, whatever copy_cell_layers stored before.
  target->StopButtonEnabled.store(true);
  if (publish && owner) {
    PublishCellLayers(this, owner->id, target->id);
  }
  return slot;
}

bool Song::fire_scene(int index, bool fromSceneChain, bool applyRecordOnLaunch) {
  if (index < 0) return false;
  // Kept from before the launch, so the checks below can tell a relaunch of the same row from a
  // move to another.
  const int previousScene = currentScene;
  // This must come before the record actions are queued, because play_scene clears the queue and
  // would drop them.
  play_scene(index, fromSceneChain);
  emit_scene_state_();
  // Shared, not copied: a launch on the core thread copies no strings.
  const std::shared_ptr<const SongSettings> shared = SharedPreferencesSnapshot();
  const SongSettings& prefs = *shared;
  if (!applyRecordOnLaunch ||
      !(prefs.startRecordingOnSceneLaunch || prefs.startRecordingOnSceneLaunchWhileRecording)) {
    return true;
  }
  const bool ifArmed = prefs.startRecordingOnSceneLaunchIfArmed;
  const bool onlyIfEmpty = prefs.startRecordingOnSceneLaunchOnlyIfNextCellEmpty;
  std::lock_guard lock(structureMutex);
  for (Track* t : tracks) {
    if (!t) continue;
    const bool recording = t->isRecording.load();
    // Recording tracks and idle tracks follow separate preferences, and only idle ones can be
    // required to be armed.
    if (recording ? !prefs.startRecordingOnSceneLaunchWhileRecording
                  : (!prefs.startRecordingOnSceneLaunch || (ifArmed && !t->is_armed()))) {
      continue;
    }
    const Scene* cell = CellAt(t, index);
    if (cell && !cell->StopButtonEnabled.load(std::memory_order_acquire)) continue;
    // play_scene has already dealt with a recording prepared for this row, so a second action
    // would act on the track twice. The next two checks likewise leave recording tracks in bars
    // mode on the chain, and those in continuous overdub, to play_scene.
    if (fromSceneChain && t->pendingRecordScene == index) continue;
    const bool regular = IsRegularTrack(t);
    if (regular && recording && t->quantizeMode == QuantizeMode::kBars && fromSceneChain) continue;
    if (recording && (t->continuousOverdub || index == previousScene)) continue;
    if (!regular && !recording && !(ifArmed && onlyIfEmpty)) continue;
    // Relaunching the current row by hand with both restrictions set sends the fire command at
    // once instead of queuing a timed action. A command that cannot be posted is logged and does
    // not change the return value.
    if (index == previousScene && !fromSceneChain && ifArmed && onlyIfEmpty) {
      CoreCommand fire(cmd::TrackFire{t->id, 0, SteadyMicros()});
      if (!TryPostCoreCommand(fire)) {
        TW_LOG(1, 1) << "[DIAG] SceneLaunchRecordFireDropped trackId=" << t->id << '\n';
      }
      continue;
    }
    SceneTimedActionRequest r = MakeAction(SceneTimedActionKind::FireTrack, t->id, index, fromSceneChain);
    r.wasRecording = recording;
    // These flags lift the armed and empty-cell conditions for idle tracks when the preferences do
    // not ask for them. Both stay false for a track that is already recording.
    r.recordIfUnarmed = !recording && !ifArmed;
    r.recordIfCellNotEmpty = !recording && !onlyIfEmpty;
    QueueAction(*this, r);
  }
  return true;
}

void Song::play_scene(int s, bool fromSceneChain) {
  TW_LOG(3, 3) << "Song::play_scene(int scene) A\n";
  bool chainWrap = false;
  bool recordLoop = false;
  {
    std::lock_guard lock(structureMutex);
    // True when the chain goes from its last step back to the first: with four steps, the active
    // step is 3 and the pending one is 0. It is worked out before the queue is cleared, while the
    // pending launch can still be read.
    chainWrap = fromSceneChain && pendingChainLaunch && !sceneChainIds.empty() &&
                sceneChainActiveStep == static_cast<int>(sceneChainIds.size()) - 1 && pendingChainLaunchStep == 0;
    recordLoop = sceneChainRecordLoopEnabled;
    armedStepScene = -1;
    armedStepIndex = -1;
    armedStepBarsLeft = -1;
    armedStepSameScene = false;
  }
  // Old actions go before new ones are queued, or the clearing would remove this launch's own.
  // structureMutex is not held during this call.
  SceneClearQueueForLaunch(*this);
  TW_LOG(3, 3) << "Song::play_scene(int scene) B (current_scene: " << currentScene << '\n';

  std::lock_guard lock(structureMutex);
  // The stops are queued first, then the row change, then the starts. Cells whose stop button is
  // off leave their track's recording alone.
  for (Track* t : tracks) {
    if (!t || !t->isRecording.load()) continue;
    const Scene* cell = CellAt(t, s);
    if (cell && !cell->StopButtonEnabled.load(std::memory_order_acquire)) continue;
    // A recording carries on only when the chain repeats the same row on a regular track in bars
    // mode. At the chain's wrap it also needs the record loop and continuous overdub.
    const bool keepsRecording = s == t->currentSceneIndex && IsRegularTrack(t) && t->quantizeMode == QuantizeMode::kBars &&
                                fromSceneChain && (!chainWrap || (recordLoop && t->continuousOverdub));
    if (!keepsRecording) {
      QueueAction(*this, MakeAction(SceneTimedActionKind::StopRecording, t->id, currentScene, fromSceneChain));
    }
  }
  // The row change concerns no single track, so the track id is -1.
  QueueAction(*this, MakeAction(SceneTimedActionKind::SceneChange, -1, s, fromSceneChain));
  for (Track* t : tracks) {
    if (!t) continue;
    const Scene* cell = CellAt(t, s);
    if (cell && !cell->StopButtonEnabled.load(std::memory_order_acquire)) {
      // This cell takes no part in the launch, so a recording prepared for it is withdrawn, along
      // with the trigger that was waiting.
      if (t->pendingRecordScene == s) {
        const bool waitingToRecord = t->isTriggeredForRecording;
        t->pendingRecordScene = -1;
        t->pendingCellScene = -1;
        if (waitingToRecord) t->isTriggeredForRecording = false;
      }
      continue;
    }
    const bool recording = t->isRecording.load();
    const bool regular = IsRegularTrack(t);
    if (fromSceneChain && t->pendingRecordScene >= 0) {
      // A recording prepared for this row starts with the launch if the track is still armed, idle
      // and regular. One prepared for another row, or no longer possible, is dropped.
      if (t->pendingRecordScene == s && t->is_armed() && !recording && regular) {
        SceneTimedActionRequest r = MakeAction(SceneTimedActionKind::StartRecording, t->id, s, true);
        r.prearmed = true;
        QueueAction(*this, r);
      } else {
        ClearPendingRecordScene(t);
      }
    }
    if (regular && recording && t->quantizeMode == QuantizeMode::kBars && fromSceneChain) {
      // On the same row there is nothing to restart, since keepsRecording above decides that case.
      // A new row restarts the overdub, but across the wrap only with the record loop on.
      if (s != t->currentSceneIndex && t->continuousOverdub && (!chainWrap || recordLoop)) {
        SceneTimedActionRequest r = MakeAction(SceneTimedActionKind::StartRecording, t->id, s, true);
        r.overdubRestart = true;
        QueueAction(*this, r);
      }
    } else if (recording && t->continuousOverdub) {
      SceneTimedActionRequest r = MakeAction(SceneTimedActionKind::StartRecording, t->id, s, fromSceneChain);
      r.overdubRestart = true;
      QueueAction(*this, r);
    }
  }
  TW_LOG(3, 3) << "Song::play_scene(int scene) C\n";
}

void Song::emit_scene_state_() {
  // No state is published while a session reset is under way.
  if (sessionResetBusy.load() > 0) return;
  SceneStateChanged record;
  const PendingSceneChangeInfo pending = ScenePendingChange(*this);
  {
    std::lock_guard lock(structureMutex);
    record.currentSceneIndex = currentScene;
    record.pendingSceneIndex = pending.pending ? pending.scene : -1;
    record.hasPendingSceneLaunch = pending.pending;
    // Relaunching the current row is a launch but not a change: with current 2 and pending 2,
    // hasPendingSceneLaunch is true and this is false.
    record.hasPendingSceneChange = pending.pending && pending.scene != currentScene;
    record.pendingSceneChainAuto = pending.pending && pending.fromSceneChain;
    // Taken under the same lock as the values, so the serial belongs to exactly this state.
    record.sceneRuntimeSerial = next_scene_runtime_serial();
    record.sceneChainActiveStep =
        (sceneChainActiveStep >= 0 && static_cast<size_t>(sceneChainActiveStep) < sceneChainIds.size())
            ? sceneChainActiveStep
            : -1;
    record.sceneChainPaused = sceneChainPaused;
    record.sceneChainCursor = get_scene_chain_cursor();
  }
  // Published after the lock is released, so structureMutex is not held by this function while the
  // event goes out.
  PublishSceneStateEvent(record);
}

void Song::publish_scene_state() { emit_scene_state_(); }

namespace {
// Holds one track's state as read under the lock. Later steps work from the id and these flags,
// because a Track pointer may no longer be valid once the lock is released.
struct OverdubTrackRecord {
  int32_t id = 0;
  bool armed = false;
  bool recording = false;
  bool waitingToRecord = false;
  bool playLock = false;
};

bool PostFireTrack(int trackId) {
  CoreCommand fire(cmd::TrackFire{trackId, 0, SteadyMicros()});
  return TryPostCoreCommand(fire);
}
}  // namespace

// Switches all collected tracks to one common state: if even one is off, all go on, and only when
// all are on do they go off. With nothing to switch it returns true; false means that some command
// could not be posted.
bool Song::toggle_global_continuous_overdub(bool pagePress) {
  std::vector<OverdubTrackRecord> collected;
  bool allOn = true;
  {
    std::lock_guard lock(structureMutex);
    for (Track* t : tracks) {
      if (collected.size() >= 512) break;
      if (!t || t->is_return_track() || t->is_record_monitor()) continue;
      collected.push_back({t->id, t->is_armed(), t->isRecording.load(), t->isTriggeredForRecording, t->playLock});
      // A page press asks the press ledger, where earlier presses are noted further down, and
      // passes it the live flag. Other callers use the live flag directly.
      const bool on = pagePress ? t->presses.continuousOverdub.base([t] { return t->continuousOverdub.load(); })
                                : t->continuousOverdub.load();
      allOn = allOn && on;
    }
  }
  if (collected.empty()) return true;
  const bool turnOn = !allOn;
  const SongSettings prefs = GetPreferencesSnapshot();
  bool startTransport = false;
  // The transport is started only if it is not already playing, a master clip exists and at least
  // one armed track is free to record.
  if (turnOn && prefs.autoOverdubStartRecordingOnEnable && playState.load() != PlayState::kPlaying && masterClipId >= 0) {
    for (const OverdubTrackRecord& r : collected) {
      if (r.armed && !r.recording && !r.waitingToRecord) startTransport = true;
    }
  }
  auto ids = std::make_unique<std::vector<int32_t>>();
  for (const OverdubTrackRecord& r : collected) ids->push_back(r.id);
  cmd::TracksSetContinuousOverdub payload;
  // The command carries the id list as a raw pointer, so from here the list is no longer freed
  // automatically. If posting fails, ReleaseCoreCommand has to be called for it.
  payload.trackIds.ptr = ids.release();
  payload.enabled = turnOn;
  payload.flip = 1;
  payload.pressStamp = pagePress ? PressLedger::NextPressStamp() : 0;
  CoreCommand overdub(payload);
  if (!TryPostCoreCommand(overdub)) {
    ReleaseCoreCommand(overdub);
    return false;
  }
  // The press is noted only after its command was posted, so a failed one leaves no trace. Tracks
  // are looked up again by id because they may have gone in the meantime.
  if (pagePress) {
    std::lock_guard lock(structureMutex);
    for (const OverdubTrackRecord& r : collected) {
      if (Track* t = get_track_by_id(r.id)) t->presses.continuousOverdub.note(payload.pressStamp, turnOn);
    }
  }
  // Play is posted ahead of the fire commands, so they reach the queue after the transport start.
  if (startTransport) {
    CoreCommand play(cmd::TransportPlay{0});
    if (!TryPostCoreCommand(play)) return false;
  }
  bool ok = true;
  if (!turnOn && prefs.autoOverdubStopRecordingOnDisable) {
    const PendingSceneChangeInfo pending = ScenePendingChange(*this);
    for (const OverdubTrackRecord& r : collected) {
      if (r.waitingToRecord) {
        CoreCommand cancel(cmd::TrackCancelRecordTrigger{r.id});
        // The post stands before "&& ok" so that one failure does not keep later tracks from being
        // handled.
        ok = TryPostCoreCommand(cancel) && ok;
      } else if (r.recording) {
        bool queuedStop = false;
        if (pending.pending) {
          // The inner block releases timedActionMutex before remove_timed_actions is called.
          std::lock_guard lock(timedActionMutex);
          for (const TimedAction* a : timedActions) {
            if (a && a->type == TimedAction::StopRecording && a->trackId == r.id) queuedStop = true;
          }
        }
        // If a stop already waits with the row change, it is left to end the recording, and queued
        // fires made while the track was recording are removed. Otherwise the track is fired now.
        if (queuedStop) {
          remove_timed_actions([&r](const TimedAction& a) {
            return a.type == TimedAction::FireTrack && a.trackId == r.id && a.wasRecording;
          });
        } else {
          ok = PostFireTrack(r.id) && ok;
        }
      }
    }
  } else if (turnOn && prefs.autoOverdubStartRecordingOnEnable) {
    const PendingSceneChangeInfo pending = ScenePendingChange(*this);
    for (const OverdubTrackRecord& r : collected) {
      if (!r.armed || r.recording || r.waitingToRecord) continue;
      // With a row change pending, recording is queued to start in that row. Tracks with playLock
      // set, or without a valid pending row, are fired directly.
      if (!r.playLock && pending.pending && pending.scene >= 0 && pending.scene < sceneCount) {
        if (TimedAction* start = new TimedAction(TimedAction::StartRecording, r.id, pending.scene)) {
          start->globalOverdubRestart = true;
          queue_timed_action(start);
        }
      } else {
        ok = PostFireTrack(r.id) && ok;
      }
    }
  }
  return ok;
}

}  // namespace tw
