/*
 * Carries out the core commands that put audio or MIDI into cells and the clip pool, and those
 * that duplicate, drag or spread layers. A handler looks up tracks and cells by id and index under
 * the song's structure mutex, changes them, then records one undo step and marks or publishes what
 * changed. Imports and duplicates share RecordAdd, while moves, cell copies and spreads clone the
 * affected cells first and hand the clones to the history. A request that cannot be met is dropped
 * and still answers kDone. AudioImportHandlerFor connects each command to its handler.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "runtime/log_as.h"
#include "bus/ui_event_publishers.h"
#include "core/commands/cell_launch_operations.h"
#include "core/commands/audio_import_decoder.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/layer_command_support.h"
#include "records/session_modes.h"
#include "core/history/session_history.h"
#include "core/history/session_history_recorder.h"
#include "core/commands/ui_snapshot_builders.h"
#include "core/commands/warp_state_commands.h"
#include "engine/audio_server.h"
#include "engine/scoped_audio_engine_pause.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/media/standard_midi_file.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using R = CoreDispatchResult;

// Falls back to a static empty string, so callers can keep the returned reference for the whole
// handler even when the command carries no text.
const std::string& Text(const HeapBox<std::string>& box) {
  static const std::string kEmpty;
  return box ? *box : kEmpty;
}

void AttachAudio(Song& song, Track* track, Layer* layer, AudioClip* clip) {
  layer->clip = clip;
  layer->set_start_point(0.0f);
  // The end point is the index of the last frame, not a count: 48000 frames give 47999. A clip of
  // one frame gives 0.
  layer->set_end_point(clip->frames >= 2 ? static_cast<float>(clip->frames - 1) : 0.0f);
  layer->reset_playback();
  // Until this flag is cleared the slot counts as unused: the searches, clones and slot counts
  // here go by slotFree.
  layer->slotFree = false;
  layer->Mute = false;
  layer->playing = false;
  layer->recording = false;
  song.check_if_is_master(layer, true, -1);
  FitImportedLayerToFirstBar(track, layer);
}

// The common end of a successful add: one "Add Layer" step, the song and the layer's cell
// modified, the cell and the track republished.
void RecordAdd(CoreDispatchContext& ctx, Track* track, int32_t sceneIndex, Layer* layer) {
  // A new edit makes the undone steps meaningless, so redo goes before the add is recorded. Call
  // this once the layer has its content, because the recorder is handed the layer itself.
  ctx.loop.history().clearRedoStack();
  ctx.loop.recorder().recordLayerAdded(track, sceneIndex, layer);
  // Reads the cell from the layer, so layer->scene must be set by now; HandleLayerDuplicate
  // assigns it just before calling.
  ctx.song->mark_cell_edited(layer->scene);
  ctx.core.markSceneLayersDirty_(track->id, sceneIndex);
  ctx.core.markTrackStateDirty_(track->id);
}

// Decoded audio is taken only when it holds exactly frames x channels samples of a real shape:
// a shorter vector would be read past its end by every later reader of the clip.
bool DecodedAudioFits(const HeapBox<std::vector<float>>& samples, int32_t frames, int32_t channels,
                      int32_t sampleRate) {
  if (!samples || samples->empty() || frames < 1 || channels < 1 || sampleRate < 1) return false;
  // Both factors are widened before multiplying. 1,500,000,000 frames of 2 channels make
  // 3,000,000,000 samples, which a 32-bit signed product could not hold. One second of stereo at
  // 48000 Hz must come with exactly 96000 samples.
  return samples->size() == static_cast<uint64_t>(frames) * static_cast<uint64_t>(channels);
}

// Takes over the sample buffer and fills in the clip's names and source format. Callers check the
// buffer with DecodedAudioFits first, as the shape is not tested here. Returns null when the song
// makes no clip.
AudioClip* CreateDecodedClip(Song& song, std::vector<float>&& samples, int32_t frames, int32_t channels,
                             int32_t sampleRate, const std::string& name, const std::string& sourcePath,
                             int32_t formatA, int32_t formatB, const char* scope) {
  // Read before the move below, since the vector's size afterwards is not the sample count the log
  // should show.
  const size_t count = samples.size();
  const auto started = std::chrono::steady_clock::now();
  AudioClip* clip = song.create_AudioClip(std::move(samples), channels, frames, sampleRate, -1);
  const auto adoptUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  if (!clip) return nullptr;
  // The display name goes in first, then a known source path is stored in filePath. With no source
  // path, what set_file_path made of the name stays.
  clip->set_file_path(name.c_str());
  if (!sourcePath.empty()) clip->filePath = sourcePath;
  // Values below 1 mean that the format detail is not known, and the clip keeps what it already
  // has.
  if (formatA >= 1) clip->sourceBitsPerSample = formatA;
  if (formatB >= 1) clip->sourceBitrateKbps = formatB;
  if (!name.empty()) clip->set_name(name);
  TW_LOG(2, 2) << "[DIAG] AudioImportCoreCommit scope=" << scope << " samples=" << count << " frames=" << frames
               << " channels=" << channels << " adoptUs=" << adoptUs << '\n';
  return clip;
}

// ---- 178, 179 ----

// Adds a layer to the cell holding the clip `makeClip` returns, as one "Add Layer" step. The
// layer is taken before the clip is made; with no clip it goes again, the failure is logged as
// `failure` followed by `subject`, and the cell is republished. Caller holds the structure mutex.
template <typename MakeClip>
void AddAudioLayer(CoreDispatchContext& ctx, int32_t trackId, int32_t sceneIndex, const char* failure,
                   const std::string& subject, MakeClip makeClip) {
  Song* song = ctx.song;
  Track* track = song->get_track_by_id(trackId);
  Scene* cell = song->get_scene(trackId, sceneIndex);
  if (!track || !cell) return;
  Layer* layer = cell->add_layer();
  if (!layer) return;
  // Drops any MIDI clip the slot still holds, so that the layer carries audio alone. The MIDI
  // import does the reverse and clears the audio clip.
  layer->set_midi_clip(nullptr);
  // Runs only once the track, the cell and a slot are there, so the command's samples are not
  // moved out for an import that has no place to go.
  AudioClip* clip = makeClip();
  if (!clip) {
    cell->release_layer(layer, false);
    TW_LOG(2, 1) << failure << subject << '\n';
    ctx.core.markSceneLayersDirty_(trackId, sceneIndex);
    ctx.core.markTrackStateDirty_(trackId);
    return;
  }
  AttachAudio(*song, track, layer, clip);
  RecordAdd(ctx, track, sceneIndex, layer);
}

// This command passes through twice. The first time it carries no result and is handed to the
// decoder with the session generation; the second time it brings the samples, and the layer is
// added if the generation still matches.
R HandleCellImportAudioFile(CoreDispatchContext& ctx, CoreCommand& c) {
  auto* p = c.getIf<cmd::CellImportAudioFile>();
  Song* song = ctx.song;
  if (!p || !song) return R::kDone;
  const std::string& path = Text(p->path);
  const uint64_t generation = song->projectSessionGeneration.load();
  // When the path is empty or the decoder does not accept the job, control falls through with no
  // result. The callback then returns null, and AddAudioLayer releases the slot and logs the
  // failure.
  if (!p->imported) {
    // Reading a long file here would hold the render for as long as it takes: the decoder reads
    // it and sends this command back with the samples. An empty path fails below at once.
    if (!path.empty() && ctx.core.audioImportDecoder().submit(p->trackId, p->sceneIndex, path, generation)) {
      return R::kDone;
    }
  } else if (p->sessionGeneration != generation) {
    // The track id and scene index were meant for the session that was open at submission; in
    // another one they could name an unrelated cell.
    TW_LOG(2, 1) << "[DragDrop] import dropped: the session changed while the file was read: " << path << '\n';
    return R::kDone;
  }
  std::lock_guard lock(song->structureMutex);
  AddAudioLayer(ctx, p->trackId, p->sceneIndex, "[DragDrop] ERROR importando clip: ", path, [&]() -> AudioClip* {
    // A result can come back without decoded audio. It takes the same way out as a missing result,
    // so the failure is logged in one place.
    if (!p->imported || !p->imported->decoded) return nullptr;
    // As Song::import_AudioClip fills a clip it decoded itself.
    cmd::ImportedAudioFile& file = *p->imported;
    AudioClip* clip = song->create_AudioClip(std::move(file.samples), file.channels, file.frames, file.sampleRate, -1);
    clip->set_file_path(path.c_str());
    // Details the decoder left empty or at zero do not overwrite the clip's own values.
    if (!file.formatName.empty()) clip->sourceFormat = file.formatName;
    if (file.bitsPerSample > 0) clip->sourceBitsPerSample = file.bitsPerSample;
    if (file.bitrateKbps > 0) clip->sourceBitrateKbps = file.bitrateKbps;
    clip->name = path;
    return clip;
  });
  return R::kDone;
}

// The samples arrive with the command, so there is no decoder pass. Their shape is checked inside
// the callback, which makes a bad buffer end like a failed clip: slot released, failure logged,
// cell republished.
R HandleCellCommitDecodedAudio(CoreDispatchContext& ctx, CoreCommand& c) {
  auto* p = c.getIf<cmd::CellCommitDecodedAudio>();
  Song* song = ctx.song;
  if (!p || !song) return R::kDone;
  std::lock_guard lock(song->structureMutex);
  AddAudioLayer(ctx, p->trackId, p->sceneIndex, "[DragDrop] ERROR importando clip decodificado: ", Text(p->name),
                [&]() -> AudioClip* {
                  if (!DecodedAudioFits(p->samples, p->frames, p->channels, p->sampleRate)) return nullptr;
                  return CreateDecodedClip(*song, std::move(*p->samples), p->frames, p->channels, p->sampleRate,
                                           Text(p->name), Text(p->sourcePath), p->formatA, p->formatB, "layer");
                });
  return R::kDone;
}

// ---- 180, 181 ----

struct DecodedMidi {
  // Borrowed, not owned: it points at a vector local to the handler, which must outlive the call
  // to AddImportedMidiLayerCore.
  std::vector<MidiEvent>* events;
  uint32_t lengthSamples;
  double lengthBeats;
  double bpm;
};

// Fills a new layer of the cell with decoded MIDI; null (logged) when no layer can be had.
Layer* AddImportedMidiLayerCore(Song& song, Track* track, Scene* cell, int32_t sceneIndex, const std::string& path,
                                const DecodedMidi& midi, const char* where) {
  Layer* layer = cell->add_layer();
  if (!layer) {
    TW_LOG(2, 1) << "[DragDrop] ERROR creando layer MIDI para: " << path << " (" << where << ")\n";
    return nullptr;
  }
  // A slot may already have a MIDI clip, which is then refilled; a new one is made only when there
  // is none.
  if (!layer->midi) layer->set_midi_clip(new MidiClip());
  layer->reset_warp_publication();
  layer->clip = nullptr;
  MidiClip::set_events(layer->midi, *midi.events, midi.lengthSamples);
  const double songBpm = song.get_bpm();
  // The file's tempo wins, then the song's, then 120. Zero, negative and non-finite values are
  // passed over at both steps, so the layer gets a usable tempo.
  const double bpm = (std::isfinite(midi.bpm) && midi.bpm > 0.0) ? midi.bpm
                     : (std::isfinite(songBpm) && songBpm > 0.0) ? songBpm
                                                                 : 120.0;
  // Counts four beats to a bar: 16 beats give 4 bars. A missing or zero length becomes 1 bar, and
  // the result is held to 0.25 to 1024, so half a beat (0.125 bars) is raised to 0.25.
  double bars = midi.lengthBeats * 0.25;
  if (!std::isfinite(bars) || bars <= 0.0) bars = 1.0;
  bars = std::clamp(bars, 0.25, 1024.0);
  layer->OriginalBpm = bpm;
  layer->PlaybackBpm = bpm;
  layer->set_original_bars(bars);
  const double playbackBars = layer->PlaybackBars.load();
  // Playback bars are set only when the layer has no usable value after set_original_bars, so a
  // valid one is kept.
  if (!std::isfinite(playbackBars) || playbackBars <= 0.0) layer->set_playback_bars(bars);
  layer->set_start_point(0.0f);
  // The test also guards the subtraction: lengthSamples is unsigned, and 0 - 1 would wrap to a
  // huge end point.
  layer->set_end_point(midi.lengthSamples >= 2 ? static_cast<float>(midi.lengthSamples - 1) : 0.0f);
  layer->reset_playback();
  layer->reset_midi_playback_state();
  layer->slotFree = false;
  layer->Mute = false;
  layer->playing = false;
  layer->recording = false;
  TW_LOG(2, 1) << "[DragDrop] MIDI import OK track=" << track->id << " scene=" << sceneIndex
               << " events=" << layer->midi->events.size() << " lengthSamples=" << midi.lengthSamples
               << " path=" << path << '\n';
  return layer;
}

// The cell a MIDI import goes to and its track; null when either is gone, logged when the track
// is not a MIDI track. Caller holds the structure mutex.
Scene* MidiImportCell(Song& song, int32_t trackId, int32_t sceneIndex, Track*& track) {
  // A missing track is logged like one of the wrong type. `track` may be non-null even when the
  // result is null, so callers must test the returned cell and not the track.
  track = song.get_track_by_id(trackId);
  if (!track || track->type.load() != TrackType::kMidi) {
    TW_LOG(2, 1) << "[DragDrop] MIDI import rejected: target track is not MIDI. trackId=" << trackId << '\n';
    return nullptr;
  }
  return song.get_scene(trackId, sceneIndex);
}

R HandleCellImportMidiFile(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::CellImportMidiFile>();
  Song* song = ctx.song;
  if (!p || !song) return R::kDone;
  const std::string& path = Text(p->path);
  std::lock_guard lock(song->structureMutex);
  Track* track = nullptr;
  Scene* cell = MidiImportCell(*song, p->trackId, p->sceneIndex, track);
  if (!cell) return R::kDone;
  const AudioServer* audio = ctx.core.audioServer();
  // Without an audio server the rate would be 0.0; it is raised to 1.0 so that the reader gets a
  // positive rate. A running rate of 48000 passes unchanged.
  const double rate = std::max(1.0, audio ? audio->sampleRate.load() : 0.0);
  DecodedMidiFile file;
  std::string error;
  // The file is read before a layer is taken, so a failed read has no slot to give back.
  if (!ReadStandardMidiFile(path, rate, &file, &error)) {
    TW_LOG(2, 1) << "[DragDrop] ERROR importando MIDI: " << path << " error=" << error << '\n';
    return R::kDone;
  }
  // Points into `file`, which lives until the handler returns.
  const DecodedMidi midi{&file.events, file.lengthSamples, file.lengthBeats, file.bpm};
  Layer* layer = AddImportedMidiLayerCore(*song, track, cell, p->sceneIndex, path, midi, "HandleCellImportMidiFile");
  if (layer) RecordAdd(ctx, track, p->sceneIndex, layer);
  return R::kDone;
}

R HandleCellCommitDecodedMidi(CoreDispatchContext& ctx, CoreCommand& c) {
  auto* p = c.getIf<cmd::CellCommitDecodedMidi>();
  Song* song = ctx.song;
  if (!p || !song) return R::kDone;
  const std::string& path = Text(p->path);
  std::lock_guard lock(song->structureMutex);
  Track* track = nullptr;
  Scene* cell = MidiImportCell(*song, p->trackId, p->sceneIndex, track);
  if (!cell) return R::kDone;
  // Takes the events out of the command. With no event list the import goes on with an empty one,
  // and the layer still gets the length and tempo the command states.
  std::vector<MidiEvent> events = p->events ? std::move(*p->events) : std::vector<MidiEvent>{};
  const DecodedMidi midi{&events, p->lengthSamples, p->lengthBeats, p->bpm};
  Layer* layer = AddImportedMidiLayerCore(*song, track, cell, p->sceneIndex, path, midi,
                                          "AddImportedMidiLayerFromDecodedDataCore");
  if (layer) RecordAdd(ctx, track, p->sceneIndex, layer);
  return R::kDone;
}

// ---- 230, 232 ----

R HandleClipsPoolCommitDecodedAudio(CoreDispatchContext& ctx, CoreCommand& c) {
  auto* p = c.getIf<cmd::ClipsPoolCommitDecodedAudio>();
  Song* song = ctx.song;
  if (!p || !song) return R::kDone;
  // Looks only at the command's own data, so it needs no lock, and a bad buffer is turned away
  // before the song is touched.
  if (!DecodedAudioFits(p->samples, p->frames, p->channels, p->sampleRate)) {
    TW_LOG(2, 1) << "[DragDrop] ERROR importando clip decodificado: " << Text(p->name) << '\n';
    return R::kDone;
  }
  {
    std::lock_guard lock(song->structureMutex);
    AudioClip* clip = CreateDecodedClip(*song, std::move(*p->samples), p->frames, p->channels, p->sampleRate,
                                        Text(p->name), Text(p->sourcePath), p->formatA, p->formatB, "clipsPool");
    if (clip) {
      // No layer is made for this clip, so the flag marks it as one to keep in the pool without a
      // user.
      clip->keepInPool = true;
      SessionHistoryAction action;
      // The record names the step that undoes the edit: the clip was added, so undo removes it.
      action.kind = SessionHistoryKind::ClipRemove;
      action.clip = clip;
      action.clipId = clip->id;
      ctx.loop.history().recordEdit(std::move(action));
    }
  }
  // Sent after the block above has let go of the structure mutex, and also when no clip could be
  // made.
  PublishClipsPool();
  return R::kDone;
}

R HandleClipsPoolAddToCell(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::ClipsPoolAddToCell>();
  Song* song = ctx.song;
  // A clip id belongs to one session. The generation test stops an id picked before a session
  // change from finding a different clip afterwards.
  if (!p || !song || p->sessionGeneration != song->projectSessionGeneration.load() || p->clipId < 0 ||
      p->sceneIndex < 0) {
    return R::kDone;
  }
  Layer* layer = nullptr;
  Track* track = nullptr;
  {
    std::lock_guard lock(song->structureMutex);
    track = song->get_track_by_id(p->trackId);
    Scene* cell = song->get_scene(p->trackId, p->sceneIndex);
    if (!track || track->type.load() != TrackType::kAudio || !cell || !song->get_AudioClip(p->clipId)) return R::kDone;
    {
      // The pause lasts for this inner block: it covers taking the slot, resetting it and fitting
      // its length. Recording the undo step comes after it, still under the structure mutex.
      ScopedAudioEnginePause pause(ctx.core.audioServer());
      layer = cell->add_layer_from_pool(p->clipId);
      if (layer) {
        layer->reset_playback();
        song->check_if_is_master(layer, true, -1);
        FitImportedLayerToFirstBar(track, layer);
      }
    }
    if (!layer) return R::kDone;
    RecordAdd(ctx, track, p->sceneIndex, layer);
  }
  // The lock is released by now, so the notices are built from the command's ids and not from the
  // track or layer pointers.
  PublishSceneLayersNotice(p->trackId, p->sceneIndex, false);
  PublishClipsPool();
  return R::kDone;
}

// ---- 182 ----

Layer* UsedLayerWithId(Scene* cell, int32_t id) {
  // Accepts null so that it can be chained onto CellAt: a missing track, a bad index and an
  // unknown layer all end in one null for the caller to test.
  if (!cell) return nullptr;
  for (Layer* l : cell->layers) {
    // Free slots are passed over even when their Id matches, since an id alone does not show that
    // a layer is in use.
    if (l && !l->slotFree && l->Id == id) return l;
  }
  return nullptr;
}

Scene* CellAt(Track* track, int32_t index) {
  if (!track || index < 0 || static_cast<size_t>(index) >= track->scenes.size()) return nullptr;
  return track->scenes[static_cast<size_t>(index)];
}

R HandleLayerDuplicate(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerDuplicate>();
  Song* song = ctx.song;
  if (!p || !song) return R::kDone;
  std::lock_guard lock(song->structureMutex);
  Track* track = song->get_track_by_id(p->trackId);
  Scene* destination = CellAt(track, p->dstSceneIndex);
  Layer* source = UsedLayerWithId(CellAt(track, p->srcSceneIndex), p->layerId);
  if (!destination || !source) return R::kDone;
  Layer* copy = destination->add_layer();
  if (!copy) return R::kDone;
  // The slot's own Id is passed, so the duplicate does not share the source's id. Clones for the
  // history do the opposite, because they must bring back the same layers.
  CopyLayerInto(source, copy, copy->Id);
  copy->scene = destination;
  copy->track = track;
  copy->slotFree = false;
  RecordAdd(ctx, track, p->dstSceneIndex, copy);
  return R::kDone;
}

// ---- 184, 185 ----

std::vector<Layer*> UsedLayersOf(Scene* cell) {
  // A separate list of pointers, taken before any change. A cell drag adds and removes layers
  // while walking it, which would not be possible on cell->layers itself.
  std::vector<Layer*> used;
  for (Layer* l : cell->layers) {
    if (l && !l->slotFree) used.push_back(l);
  }
  return used;
}

size_t TakeableSlotsOf(const Scene* cell) {
  size_t n = 0;
  // A null entry counts as room, and a free slot counts unless it is reserved. Of 8 entries with 3
  // used and 1 free but reserved, 4 can be taken.
  for (const Layer* l : cell->layers) n += (!l || (l->slotFree && !l->slotReserved)) ? 1 : 0;
  return n;
}

// A copy of `source` in a new slot of `cell`, owned by `track`; null when the cell has no slot.
Layer* CopyIntoCell(Layer* source, Scene* cell, Track* track) {
  Layer* slot = cell->add_layer();
  if (!slot) return nullptr;
  CopyLayerInto(source, slot, slot->Id);
  slot->scene = cell;
  slot->track = track;
  return slot;
}

// Deletes the cell copies a record holds that will not enter history.
void DropRetainedCells(SessionHistoryAction& record) {
  // Deleting null does nothing, so this also serves a record with one copy or none. Clearing the
  // pointers keeps the record from naming deleted cells.
  delete record.retainedCell;
  delete record.retainedOtherCell;
  record.retainedCell = nullptr;
  record.retainedOtherCell = nullptr;
}

// The two cells as they are now, for the undo of a move between them; false (nothing kept)
// when either copy cannot be made.
bool RecordCellPair(SessionHistoryAction& record, Track* srcTrack, int32_t srcScene, Track* dstTrack,
                    int32_t dstScene) {
  // Must run before either cell changes, as it clones their present content. On success the record
  // holds two owned copies, which the caller must either push to the history or free with
  // DropRetainedCells.
  record.kind = SessionHistoryKind::CellPairRestore;
  record.track = srcTrack;
  record.trackId = srcTrack->id;
  record.sceneIndex = srcScene;
  record.currentScene = srcTrack->currentSceneIndex;
  record.otherTrack = dstTrack;
  record.otherTrackId = dstTrack->id;
  record.otherSceneIndex = dstScene;
  record.otherCurrentScene = dstTrack->currentSceneIndex;
  record.retainedCell = cloneCellForHistory(srcTrack, srcScene);
  record.retainedOtherCell = cloneCellForHistory(dstTrack, dstScene);
  if (record.retainedCell && record.retainedOtherCell) return true;
  DropRetainedCells(record);
  return false;
}

// `dstWasEmpty`: the destination track held no used layer before the drop, so it joins the
// live scene when the drop landed there.
void FinishDrag(CoreDispatchContext& ctx, Track* srcTrack, int32_t srcScene, Track* dstTrack, int32_t dstScene,
                bool dstWasEmpty) {
  ctx.song->mark_cell_edited(srcTrack, srcScene);
  ctx.song->mark_cell_edited(dstTrack, dstScene);
  ctx.core.markSceneLayersDirty_(srcTrack->id, srcScene);
  // Copying a layer within its own cell gives the same cell twice; the tests here avoid marking
  // the cell and publishing the track a second time.
  if (dstTrack != srcTrack || dstScene != srcScene) ctx.core.markSceneLayersDirty_(dstTrack->id, dstScene);
  ctx.core.publishTrackState_(srcTrack->id);
  if (dstTrack != srcTrack) ctx.core.publishTrackState_(dstTrack->id);
  if (dstWasEmpty) {
    JoinLiveSceneIfIdleCore(ctx.song, dstTrack, dstScene);
    // A join in an immediate mode starts the track without publishing it.
    ctx.core.markTrackStateDirty_(dstTrack->id);
  }
}

R HandleLayerDnD(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerDnD>();
  Song* song = ctx.song;
  if (!p || !song) return R::kDone;
  // Moving a layer to the cell it is in changes nothing. Copying it there is allowed and gives a
  // second layer in that cell.
  if (!p->copy && p->srcTrackId == p->dstTrackId && p->srcSceneIndex == p->dstSceneIndex) return R::kDone;
  std::lock_guard lock(song->structureMutex);
  Track* srcTrack = song->get_track_by_id(p->srcTrackId);
  Track* dstTrack = song->get_track_by_id(p->dstTrackId);
  Scene* srcCell = CellAt(srcTrack, p->srcSceneIndex);
  Scene* dstCell = CellAt(dstTrack, p->dstSceneIndex);
  Layer* source = UsedLayerWithId(srcCell, p->layerId);
  // These two tests cover the rest: a non-null source implies its cell and track, and a non-null
  // destination cell implies its track.
  if (!dstCell || !source) return R::kDone;
  // Read before the copy is added; afterwards the destination track would have a used layer in
  // every case.
  const bool dstWasEmpty = !TrackHasUsedLayers(dstTrack);
  SessionHistoryAction pair;
  // Only a move needs the pair of clones. A copy leaves `pair` unfilled and is undone through
  // recordLayerAdded instead.
  if (!p->copy && !RecordCellPair(pair, srcTrack, p->srcSceneIndex, dstTrack, p->dstSceneIndex)) return R::kDone;
  Layer* copy = CopyIntoCell(source, dstCell, dstTrack);
  if (!copy) {
    // The record will not reach the history, so its clones are freed here.
    DropRetainedCells(pair);
    return R::kDone;
  }
  SessionHistory& history = ctx.loop.history();
  history.clearRedoStack();
  if (p->copy) {
    ctx.loop.recorder().recordLayerAdded(dstTrack, p->dstSceneIndex, copy);
  } else {
    // The original goes only after its copy exists, so a full destination cell cannot lose the
    // layer.
    srcCell->remove_layer(source);
    history.pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(pair));
    // A moved MIDI layer takes a new id in its new cell, and a MIDI layer's id names its
    // material: when it was the master clip's, the master names nothing the session plays.
    MaterialEditMasterClipRepair(ctx.core, "layer-drag");
  }
  FinishDrag(ctx, srcTrack, p->srcSceneIndex, dstTrack, p->dstSceneIndex, dstWasEmpty);
  return R::kDone;
}

// A copy replaces the destination's layers with the source's; a move swaps the layers of both
// cells. Undo restores one cell for a copy and two for a move.
R HandleCellDnD(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::CellDnD>();
  Song* song = ctx.song;
  // A cell dropped onto itself: a move changes nothing, and a copy would replace the cell with
  // copies of what it is replacing.
  if (!p || !song || (p->srcTrackId == p->dstTrackId && p->srcSceneIndex == p->dstSceneIndex)) return R::kDone;
  std::lock_guard lock(song->structureMutex);
  Track* srcTrack = song->get_track_by_id(p->srcTrackId);
  Track* dstTrack = song->get_track_by_id(p->dstTrackId);
  Scene* srcCell = CellAt(srcTrack, p->srcSceneIndex);
  Scene* dstCell = CellAt(dstTrack, p->dstSceneIndex);
  if (!srcCell || !dstCell) return R::kDone;
  const std::vector<Layer*> sources = UsedLayersOf(srcCell);
  if (sources.empty()) return R::kDone;
  const std::vector<Layer*> targets = UsedLayersOf(dstCell);
  const bool dstWasEmpty = !TrackHasUsedLayers(dstTrack);
  // Every copy needs a slot: checked before anything changes, so a full pool leaves both cells
  // as they were rather than half moved.
  const size_t dstRoom = TakeableSlotsOf(dstCell) + (p->copy ? targets.size() : 0);
  // A copy removes the old layers first, so their slots count as room: 3 layers fit a cell with 1
  // takeable slot and 2 used. A move keeps them until both sides are copied, so the same cell
  // would be refused.
  if (dstRoom < sources.size() || (!p->copy && TakeableSlotsOf(srcCell) < targets.size())) return R::kDone;

  SessionHistoryAction record;
  if (p->copy) {
    // A copy leaves the source cell alone, so keeping the destination as it was is enough for
    // undo.
    record.kind = SessionHistoryKind::CellRestore;
    record.track = dstTrack;
    record.trackId = dstTrack->id;
    record.sceneIndex = p->dstSceneIndex;
    record.currentScene = dstTrack->currentSceneIndex;
    record.retainedCell = cloneCellForHistory(dstTrack, p->dstSceneIndex);
    if (!record.retainedCell) return R::kDone;
  } else if (!RecordCellPair(record, srcTrack, p->srcSceneIndex, dstTrack, p->dstSceneIndex)) {
    return R::kDone;
  }
  SessionHistory& history = ctx.loop.history();
  history.clearRedoStack();
  if (p->copy) {
    // Removal comes first because dstRoom counted on these slots.
    for (Layer* l : targets) dstCell->remove_layer(l);
    for (Layer* l : sources) CopyIntoCell(l, dstCell, dstTrack);
  } else {
    // Both directions are copied before anything is removed, since a removed layer could no longer
    // serve as a source. The lists date from before the copies, so the new layers are not among
    // those removed.
    for (Layer* l : sources) CopyIntoCell(l, dstCell, dstTrack);
    for (Layer* l : targets) CopyIntoCell(l, srcCell, srcTrack);
    for (Layer* l : sources) srcCell->remove_layer(l);
    for (Layer* l : targets) dstCell->remove_layer(l);
  }
  history.pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(record));
  // A cell dropped over another replaces the material that cell held, perhaps the master clip's.
  MaterialEditMasterClipRepair(ctx.core, "cell-drag");
  FinishDrag(ctx, srcTrack, p->srcSceneIndex, dstTrack, p->dstSceneIndex, dstWasEmpty);
  return R::kDone;
}

// ---- 183 ----

// The slice lengths in bars of a spread of B bars; empty when the spread cannot be made.
std::vector<double> SpreadSlices(const cmd::LayerSpread& p, int32_t quantizeMode, double bars, int32_t cellsFrom) {
  std::vector<double> slices;
  if (p.overFollowingCells) {
    // The number of cells from the source's to the last one, its own included. With fewer than two
    // there is nowhere to spread to.
    const int32_t k = cellsFrom;
    if (k < 2) return slices;
    if (quantizeMode == QuantizeMode::kImmediate) {
      // Equal parts, whole bars or not: 4 bars over 8 cells give 0.5 each.
      slices.assign(static_cast<size_t>(k), bars / k);
    } else {
      // Here slices must be whole bars, so the leftover bars go one each to the first cells: 10
      // bars over 4 cells give 3, 3, 2, 2. With fewer bars than cells some slices would be empty,
      // so no spread is made.
      const int64_t n = std::max<int64_t>(1, std::llround(bars));
      if (n < k) return slices;
      for (int32_t i = 0; i < k; ++i) slices.push_back(static_cast<double>(n / k + (i < n % k ? 1 : 0)));
    }
    return slices;
  }
  double s = p.barsPerSlice;
  if (!std::isfinite(s) || s <= 0.0) return slices;
  if (quantizeMode == QuantizeMode::kBars) s = std::max(1.0, std::round(s));
  double remaining = bars;
  // Cuts full slices and lets the last one be shorter: 10 bars at 4 per slice give 4, 4, 2. The
  // small tolerance keeps a rounding remainder from becoming a slice of its own.
  while (remaining > 1e-9 && static_cast<int32_t>(slices.size()) < cellsFrom) {
    const double slice = std::min(remaining, s);
    slices.push_back(slice);
    remaining -= slice;
  }
  // Bars are left when the cells run out, as with 10 bars at 4 per slice and only 2 cells. The
  // spread is then refused rather than losing the tail.
  if (remaining > 1e-9) slices.clear();
  return slices;
}

// The part of a layer a spread cuts (its selection, else the whole clip) in frames, and its
// length in bars (whole bars under quantize mode 2).
struct SpreadSpan {
  double a = 0.0;
  double b = 0.0;
  double length = 0.0;
  double bars = 0.0;
};

std::optional<SpreadSpan> SpreadSpanOf(const Layer& source, int32_t quantizeMode) {
  const int64_t frames = source.clip->frames;
  SpreadSpan span;
  // With no selection the span runs from 0 to the frame count, one past the last frame.
  span.b = static_cast<double>(frames);
  if (source.UseSelection) {
    const LayerSelectionRange r = source.selection_range();
    span.a = r.start;
    span.b = r.end;
  }
  span.length = std::max(span.b - span.a, 0.0);
  // Written as a negated comparison so that a NaN bound is refused too, along with spans that are
  // empty or shorter than one frame.
  if (!(span.a < span.b) || span.length < 1.0 || !std::isfinite(span.length)) return std::nullopt;
  const double baseBars = (std::isfinite(source.OriginalBars) && source.OriginalBars > 0.0)
                              ? source.OriginalBars
                              : source.PlaybackBars.load();
  // The span's share of the clip's bars: 96000 of 384000 frames in a clip of 8 bars make 2. The
  // playback length stands in when the original one is unusable.
  span.bars = baseBars * span.length / static_cast<double>(frames);
  if (!std::isfinite(span.bars) || span.bars <= 0.0) return std::nullopt;
  // Rounded to whole bars with a minimum of 1, so 2.6 becomes 3 and 0.3 becomes 1.
  if (quantizeMode == QuantizeMode::kBars) span.bars = std::max(1.0, std::round(span.bars));
  return span;
}

// Every cell after the source's that a slice goes to is empty and can take a layer.
bool SpreadDestinationsFree(Track* track, int32_t sceneIndex, size_t sliceCount) {
  // Starts at 1 because the first slice stays in the source's own cell.
  for (size_t i = 1; i < sliceCount; ++i) {
    const Scene* destination = CellAt(track, sceneIndex + static_cast<int32_t>(i));
    if (!destination || CellHasUsedLayer(destination) || !CellHasFreeLayerSlot(destination)) return false;
  }
  return true;
}

// The source's playing settings that every slice takes.
struct SliceSettings {
  int32_t startMode = 0;
  bool stretch = false;
  bool mute = false;
  bool solo = false;
};

// One copy of the source in each following cell, appended to `layers`; false (logged) when a
// cell could not take one after all.
bool AddSliceLayers(Track* track, Layer* source, int32_t sceneIndex, size_t sliceCount, std::vector<Layer*>& layers) {
  for (size_t i = 1; i < sliceCount; ++i) {
    // Not tested for null: SpreadDestinationsFree has checked these same cells under the same
    // lock.
    Scene* destination = CellAt(track, sceneIndex + static_cast<int32_t>(i));
    Layer* slot = destination->add_layer();
    if (!slot) {
      TW_LOG_AS("HandleLayerSpread", 2, 1) << "[SPREAD] unexpected destination allocation failure trackId="
                                           << track->id << " sourceScene=" << sceneIndex << '\n';
      return false;
    }
    CopyLayerInto(source, slot, slot->Id);
    slot->scene = destination;
    slot->track = track;
    // Appending in cell order keeps layers[i] paired with slices[i], which CutIntoSlices depends
    // on.
    layers.push_back(slot);
  }
  return true;
}

// Each layer plays its slice of the span: consecutive selections whose lengths follow the
// slices' bars, the last one ending where the span ends.
void CutIntoSlices(const std::vector<Layer*>& layers, const std::vector<double>& slices, const SpreadSpan& span,
                   int64_t frames, const SliceSettings& settings) {
  double cumulative = 0.0;
  int64_t previousEnd = std::clamp<int64_t>(std::llround(span.a), 0, frames - 1);
  for (size_t i = 0; i < slices.size(); ++i) {
    // Cuts are worked out from the running total and not from the previous rounded cut, so
    // rounding errors do not add up along the spread.
    cumulative += slices[i];
    const int64_t first = previousEnd;
    int64_t end = static_cast<int64_t>(span.b);
    if (i + 1 < slices.size()) {
      // A slice ends at its share of the span. For 480000 frames from 0 and slices of 3, 3, 2 and
      // 2 bars, the cuts fall at 144000, 288000 and 384000, and the last slice runs to 480000.
      end = std::llround(span.a + span.length * std::clamp(cumulative / span.bars, 0.0, 1.0));
    }
    end = std::clamp<int64_t>(end, first + 1, frames);
    Layer* l = layers[i];
    l->UseSelection = true;
    l->set_start_point(static_cast<float>(first));
    // `end` is where the next slice starts, while the end point names the last frame played: a
    // slice cut at 144000 ends at 143999.
    l->set_end_point(static_cast<float>(end - 1));
    l->seek(static_cast<float>(first), 0.0f);
    l->set_play_start(static_cast<float>(first));
    l->StartMode.store(static_cast<uint8_t>(settings.startMode));
    l->TimeStretchEnabled = settings.stretch;
    l->set_playback_bars(slices[i]);
    l->loopIndex = 0;
    l->recording = false;
    l->Mute = settings.mute;
    l->Solo = settings.solo;
    previousEnd = end;
  }
}

// The one undo step of a spread, the song and the track's cells (which the step keeps) modified,
// and the touched cells and the track republished.
void RecordSpread(CoreDispatchContext& ctx, Track* track, SessionHistoryAction&& record, int32_t firstScene,
                  size_t sceneCount) {
  SessionHistory& history = ctx.loop.history();
  // The caller has cloned the track's cells into `record` before changing them; here the record is
  // moved into the history, and the caller must not use it again.
  history.clearRedoStack();
  history.pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(record));
  ctx.song->mark_track_cells_edited(track);
  for (size_t i = 0; i < sceneCount; ++i) {
    ctx.core.markSceneLayersDirty_(track->id, firstScene + static_cast<int32_t>(i));
  }
  ctx.core.markTrackStateDirty_(track->id);
}

R HandleLayerSpread(CoreDispatchContext& ctx, CoreCommand& c) {
  const auto* p = c.getIf<cmd::LayerSpread>();
  Song* song = ctx.song;
  if (!p || !song) return R::kDone;
  std::lock_guard lock(song->structureMutex);
  Track* track = song->get_track_by_id(p->trackId);
  Scene* cell = CellAt(track, p->sceneIndex);
  // The slice rules exist for these two quantize modes; a track in another mode is left as it is.
  if (!cell || (track->quantizeMode != QuantizeMode::kImmediate && track->quantizeMode != QuantizeMode::kBars)) {
    return R::kDone;
  }
  Layer* source = cell->find_layer(p->layerId);
  // find_layer's result is tested for a free slot as well, and a layer without an audio clip has
  // no frames to cut.
  if (!source || source->slotFree || !source->clip || source->clip->frames < 1) return R::kDone;
  const int64_t frames = source->clip->frames;
  const std::optional<SpreadSpan> span = SpreadSpanOf(*source, track->quantizeMode);
  if (!span) return R::kDone;

  const auto cellCount = static_cast<int32_t>(track->scenes.size());
  // With 8 cells and the source at index 5, the slices may use 3 cells: 5, 6 and 7.
  const std::vector<double> slices = SpreadSlices(*p, track->quantizeMode, span->bars, cellCount - p->sceneIndex);
  // One slice would leave the layer where it is, so at least two are required. An empty list, the
  // sign of an impossible spread, is refused here too.
  if (slices.size() < 2 || p->sceneIndex + static_cast<int32_t>(slices.size()) > cellCount) return R::kDone;
  if (!SpreadDestinationsFree(track, p->sceneIndex, slices.size())) return R::kDone;

  // The whole track before the spread, so that one undo restores every cell.
  SessionHistoryAction record;
  record.kind = SessionHistoryKind::TrackCellsRestore;
  record.track = track;
  record.trackId = track->id;
  record.currentScene = track->currentSceneIndex;
  record.extraIndex = -1;
  // The last point at which the request can be dropped with the track untouched; no layer has been
  // added or cut so far.
  if (!cloneTrackCellsForHistory(track, record.retainedCells)) return R::kDone;

  // Saved before cutting, because the source is itself the first slice and is changed along with
  // the others.
  const SliceSettings settings{source->StartMode.load(), source->TimeStretchEnabled, source->Mute, source->Solo};
  const bool playing = source->playing;
  std::vector<Layer*> sliceLayers{source};
  if (!AddSliceLayers(track, source, p->sceneIndex, slices.size(), sliceLayers)) {
    // Some cells may already have received a copy. The step is therefore still recorded, and the
    // whole track is republished so that one undo takes the partial result back.
    RecordSpread(ctx, track, std::move(record), 0, track->scenes.size());
    return R::kDone;
  }
  CutIntoSlices(sliceLayers, slices, *span, frames, settings);
  // The source goes on as the first slice, so it gets back the playing flag it had before the cut.
  source->playing = playing;
  RecordSpread(ctx, track, std::move(record), p->sceneIndex, slices.size());
  return R::kDone;
}

}  // namespace

// Returns null for a command that none of these handlers takes, so the caller can tell it apart
// from one that is dealt with here.
CoreCommandHandler AudioImportHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::CellImportAudioFile>:
      return &HandleCellImportAudioFile;
    case kCoreCommandAlternative<cmd::CellCommitDecodedAudio>:
      return &HandleCellCommitDecodedAudio;
    case kCoreCommandAlternative<cmd::CellImportMidiFile>:
      return &HandleCellImportMidiFile;
    case kCoreCommandAlternative<cmd::CellCommitDecodedMidi>:
      return &HandleCellCommitDecodedMidi;
    case kCoreCommandAlternative<cmd::ClipsPoolCommitDecodedAudio>:
      return &HandleClipsPoolCommitDecodedAudio;
    case kCoreCommandAlternative<cmd::ClipsPoolAddToCell>:
      return &HandleClipsPoolAddToCell;
    case kCoreCommandAlternative<cmd::LayerDuplicate>:
      return &HandleLayerDuplicate;
    case kCoreCommandAlternative<cmd::LayerSpread>:
      return &HandleLayerSpread;
    case kCoreCommandAlternative<cmd::LayerDnD>:
      return &HandleLayerDnD;
    case kCoreCommandAlternative<cmd::CellDnD>:
      return &HandleCellDnD;
    default:
      return nullptr;
  }
}

}  // namespace tw
