// The value and setting kinds of the history apply: each restores the record's old value and
// fills the opposite with the value found before the change. None pauses the engine.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_thread.h"
#include "core/commands/layer_command_support.h"
#include "core/history/session_history_apply.h"
#include "core/history/session_history_apply_internal.h"
#include "core/history/session_history_operations.h"
#include "core/history/session_history_recorder.h"
#include "core/commands/track_mixer_operations.h"
#include "core/commands/track_monitoring_sync.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "records/session_modes.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

using K = SessionHistoryKind;

// The opposite names the layer as it was found now, not as the record held it: pointers and ids
// are taken afresh, so a record matched by id alone still leaves an opposite with current
// pointers. Only the scene index is copied over, since FindLayer has just used it to reach the
// cell. Track and layer must not be null.
void CopyLayerIdentity(const SessionHistoryAction& a, Track* track, Layer* layer, SessionHistoryAction& o) {
  o.kind = a.kind;
  o.track = track;
  o.trackId = track->id;
  o.sceneIndex = a.sceneIndex;
  o.layer = layer;
  o.layerId = layer->Id;
}

// Does for a track what CopyLayerIdentity does for a layer: pointer and id come from the track
// that was found. The caller must have checked it for null.
void CopyTrackIdentity(const SessionHistoryAction& a, Track* track, SessionHistoryAction& o) {
  o.kind = a.kind;
  o.track = track;
  o.trackId = track->id;
}

// Sends the master's state as a whole, read back from the master, so a caller has to store its new
// value first. The cut parameters are plain floats picked by index: 0 and 1 act as switches, where
// 0.5 and above reads as on, while 2 to 5 are passed along as amounts and frequencies. Without a
// master nothing is sent.
void PublishMasterState(Song* song) {
  Master* master = song->master;
  if (!master) return;
  MasterStateChanged state;
  state.volume = master->masterVolume.load();
  state.outChannels = master->get_outChs();
  state.isRecording = master->recording.load();
  state.isPaused = master->recordingPaused.load();
  state.masterLoCutEnabled = master->get_cut_param(0) >= 0.5f;
  state.masterHiCutEnabled = master->get_cut_param(1) >= 0.5f;
  state.masterLoCutAmount = master->get_cut_param(2);
  state.masterHiCutAmount = master->get_cut_param(3);
  state.masterLoCutFreq = master->get_cut_param(4);
  state.masterHiCutFreq = master->get_cut_param(5);
  PublishMasterStateChanged(state);
}

// Counterpart of PublishMasterState for the PFL volume and outputs; it too reads the values back,
// so it has to run after the store.
void PublishPflState(Song* song) {
  if (!song->master) return;
  PflStateChanged state;
  state.volume = song->master->pflVolume.load();
  state.outChannels = song->master->get_pfl_outChs();
  PublishPflStateChanged(state);
}

// A uniform flag passes over layers kept for history: they were not in the session when the
// edit was made, and bring their own flag back when a record restores them.
void ReverseLayers(Track* track, bool uniform, bool on) {
  for (Scene* cell : track->scenes) {
    if (!cell) continue;
    for (Layer* layer : cell->layers) {
      if (!layer || (uniform && isLayerKeptForHistory(layer))) continue;
      // Without `uniform` each layer flips its own flag and `on` is not used: a cell holding
      // forward, reversed becomes reversed, forward, and a second pass brings the first state
      // back. That pass takes in the layers kept for history too.
      layer->Reverse = uniform ? on : !layer->Reverse;
      layer->bump_phase_revision();
    }
  }
}

// Finds the record's layer under the song's structure mutex, which the caller holds.
Layer* FindLayer(Song* song, const SessionHistoryAction& a, Track*& track) {
  // `track` is an output and may be set even when no layer is found, so callers test the returned
  // layer, not the track. The negative index is refused before the cast to an unsigned size. With
  // three scenes, indexes 0 to 2 pass and 3 gives null.
  track = findHistoryTrack(song, a.track, a.trackId);
  if (!track || a.sceneIndex < 0 || static_cast<size_t>(a.sceneIndex) >= track->scenes.size()) return nullptr;
  return findCellLayer(track->scenes[static_cast<size_t>(a.sceneIndex)], a.layer, a.layerId);
}

// Swaps one mixer value of a layer: the value in force goes to `before`, the record's old value
// goes in, and the two become the opposite's old and new. Applying that opposite therefore brings
// back what was found here, even if it differs from the record's own new value. Returns false,
// with nothing changed, when the layer is gone.
bool ApplyLayerMix(Song* song, SessionHistoryAction& a, SessionHistoryAction& o, Track*& track) {
  Layer* layer = FindLayer(song, a, track);
  if (!layer) return false;
  float before = 0.0f;
  switch (a.layerMixParam) {
    case 0: before = layer->Volume; layer->Volume = a.oldFloat; break;
    case 1: before = layer->Pan; layer->set_pan(a.oldFloat); break;
    case 2: before = layer->Gain; layer->Gain = a.oldFloat; break;
    // Fades are whole numbers carried in the record's float field. A float holds whole numbers
    // exactly up to 16,777,216, so within that range the cast there and back gives the same fade.
    case 3: before = static_cast<float>(layer->FadeIn); layer->FadeIn = static_cast<int32_t>(a.oldFloat); break;
    case 4: before = static_cast<float>(layer->FadeOut); layer->FadeOut = static_cast<int32_t>(a.oldFloat); break;
    // An unknown parameter changes nothing but still succeeds: the opposite then simply holds the
    // record's two values the other way round.
    default: before = a.newFloat; break;
  }
  CopyLayerIdentity(a, track, layer, o);
  o.layerMixParam = a.layerMixParam;
  SetHistoryValues(o, before, a.oldFloat);
  return true;
}

// `region` is the record when it holds the MIDI loop length and region to give back.
void PlaybackBpmFollowUp(Track* track, Layer* layer, const SessionHistoryAction* region) {
  // Shared follow-up for a change of playback tempo or of original bars; the caller stores the new
  // value first, because the steps below work from the layer as it stands.
  layer->bump_phase_revision();
  if (layer->midi && !layer->clip) {
    // The resize runs first and the record's length and region go in after it, so that the noted
    // values are the ones left standing. Without a region the resized length stays. A layer with a
    // clip skips this block altogether.
    resizeMidiLayerLength(layer);
    if (region) {
      setMidiLengthInForce(layer, static_cast<uint32_t>(region->oldMidiLength));
      layer->StartPoint = region->oldStart;
      layer->EndPoint = region->oldEnd;
    }
  }
  // Bars are recomputed only once length and region are final, and the resync to the song comes
  // last so that it works with those bars.
  recomputeLayerPlaybackBars(track, layer);
  resyncMidiLayerToSong(track, layer);
}

// Restores one timing value and whatever hangs on it. Each case reads `before` ahead of its store,
// then runs its own follow-up, since tempo, tuning and bars affect different things. The caller
// holds the structure mutex and marks the track and cell dirty through the `track` handed back.
bool ApplyLayerTiming(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o, Track*& track) {
  Layer* layer = FindLayer(song, a, track);
  if (!layer) return false;
  double before = a.newDouble;
  // Region and MIDI length are captured before the switch because PlaybackBpmFollowUp can change
  // both; read afterwards, they would give the opposite the restored values instead of the ones
  // found.
  const LayerRegionValues regionBefore = CaptureLayerRegion(layer);
  const uint32_t lengthBefore = midiLengthInForce(layer);
  const SessionHistoryAction* region = a.timingIncludesLoop ? &a : nullptr;
  switch (a.layerTimingParam) {
    case 0:
      before = layer->OriginalBpm;
      layer->OriginalBpm = a.oldDouble;
      layer->bump_phase_revision();
      // A warped audio layer's bars follow its map, which the original tempo scales.
      recomputeLayerPlaybackBars(track, layer);
      break;
    case 1:
      before = layer->PlaybackBpm;
      layer->PlaybackBpm = a.oldDouble;
      // An audio layer's bars follow its region and original bars, not the tempo it plays at: the
      // edit left them alone, so its undo does too.
      if (layer->clip) {
        layer->bump_phase_revision();
      } else {
        // The tempo is already stored here. Besides the length, this also gives back the noted
        // loop region when the record carries one.
        PlaybackBpmFollowUp(track, layer, region);
      }
      break;
    case 2:
      before = layer->TuneSemitones;
      layer->set_tune_semitones(a.oldDouble);
      // The request does nothing for a layer without a clip, so a MIDI layer only takes the new
      // tuning.
      RequestLayerWarpRenderForHistory(core, layer);
      break;
    case 3:
      before = layer->PlaybackBars.load();
      if (layer->clip) {
        // Bars of an audio layer follow from its region; they are recomputed, not restored.
        recomputeLayerPlaybackBars(track, layer);
      } else {
        // A layer without a clip takes the noted bars directly, and is then brought back in line
        // with the song under its new length.
        layer->PlaybackBars.store(a.oldDouble);
        layer->bump_phase_revision();
        resyncMidiLayerToSong(track, layer);
      }
      break;
    case 4:
      before = layer->OriginalBars;
      layer->OriginalBars = a.oldDouble;
      PlaybackBpmFollowUp(track, layer, region);
      break;
    default:
      // An unknown parameter leaves the layer alone; `before` still holds the record's new value,
      // so the opposite is the record reversed.
      break;
  }
  CopyLayerIdentity(a, track, layer, o);
  o.layerTimingParam = a.layerTimingParam;
  SetHistoryValues(o, before, a.oldDouble);
  // The loop part is passed on only if the record had one, which keeps undo and redo of the same
  // edit alike. What the record gives back becomes the new side, and what was captured before the
  // switch becomes the old side.
  if (region) {
    o.timingIncludesLoop = true;
    o.newMidiLength = a.oldMidiLength;
    o.oldMidiLength = static_cast<int32_t>(lengthBefore);
    o.newStart = a.oldStart;
    o.newEnd = a.oldEnd;
    o.oldStart = regionBefore.start;
    o.oldEnd = regionBefore.end;
  }
  return true;
}

// Restores one switch or mode of a layer. Booleans travel as 0 or 1 in the record's integers, and
// any nonzero value counts as on. Each case also refreshes what depends on its setting, so adding
// a case means deciding whether phase, bars, MIDI position or warp render must follow.
bool ApplyLayerSetting(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o, Track*& track) {
  Layer* layer = FindLayer(song, a, track);
  if (!layer) return false;
  const int v = a.oldInt;
  int before = a.newInt;
  // The clip decides: a layer that has both MIDI and a clip is treated as audio here, and its MIDI
  // playback is not rewound.
  const bool midiLayer = layer->midi && !layer->clip;
  switch (a.layerSettingParam) {
    case 0:
      before = layer->Reverse ? 1 : 0;
      layer->Reverse = v != 0;
      layer->bump_phase_revision();
      break;
    case 1:
      before = layer->PlayMode;
      layer->PlayMode = v;
      layer->bump_phase_revision();
      break;
    case 2:
      before = layer->StartMode.load();
      // The clamp keeps the stored mode within 0 to 2 before it is narrowed to a byte: 5 becomes
      // 2, and -1 becomes 0 rather than wrapping to 255. The opposite still notes the value as the
      // record gave it.
      layer->StartMode.store(static_cast<uint8_t>(std::clamp(v, 0, 2)));
      break;
    case 3:
      before = layer->TimeStretchEnabled ? 1 : 0;
      layer->set_time_stretch_enabled(v != 0);
      break;
    case 4:
      before = layer->UseSelection ? 1 : 0;
      layer->UseSelection = v != 0;
      layer->bump_phase_revision();
      // Switching the selection on or off changes which part of the layer counts, so the bars come
      // first, then the MIDI alignment, and for audio a new warp render.
      recomputeLayerPlaybackBars(track, layer);
      realignMidiLayer(track, layer);
      if (layer->clip) RequestLayerWarpRenderForHistory(core, layer);
      break;
    case 5:
      before = layer->AllowMidiNoteTailsAcrossLoop ? 1 : 0;
      layer->AllowMidiNoteTailsAcrossLoop = v != 0;
      // MIDI playback is rewound so that it goes on under the restored setting; an audio layer
      // only stores the flag.
      if (midiLayer) layer->rewind_midi_playback(true);
      break;
    case 6:
      before = layer->MidiTailOverlapMode;
      layer->MidiTailOverlapMode = static_cast<uint8_t>(std::clamp(v, 0, 1));
      if (midiLayer) layer->rewind_midi_playback(true);
      break;
    default:
      break;
  }
  CopyLayerIdentity(a, track, layer, o);
  o.layerSettingParam = a.layerSettingParam;
  SetHistoryValues(o, before, v);
  return true;
}

// Puts a noted region back. Both ends go in before the seek, so the playhead is moved with its own
// region already in place. Whoever needs the former region must read it first, since all four
// positions are overwritten.
void SetRegion(Layer* layer, const SessionHistoryAction& a) {
  layer->set_start_point(a.oldStart);
  layer->set_end_point(a.oldEnd);
  layer->seek(a.oldPlayhead, 0.0f);
  layer->set_play_start(a.oldPlayStart);
}

// Fills only the region part of an opposite: the record's old positions become the new ones, and
// the layer's present positions the old ones. It has to run before SetRegion or any other change
// to the layer, as `before` is the live layer and not a copy.
void FillSwappedRegion(const SessionHistoryAction& a, const Layer* before, SessionHistoryAction& o) {
  o.newStart = a.oldStart;
  o.newEnd = a.oldEnd;
  o.newPlayhead = a.oldPlayhead;
  o.newPlayStart = a.oldPlayStart;
  o.oldStart = before->StartPoint;
  o.oldEnd = before->EndPoint;
  o.oldPlayhead = before->playhead;
  o.oldPlayStart = before->PlayStart;
}

// Restores region and bars together. The opposite is filled completely before the first change,
// because SetRegion and the recomputation below overwrite the values it needs.
bool ApplyLayerRange(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o, Track*& track) {
  Layer* layer = FindLayer(song, a, track);
  if (!layer) return false;
  CopyLayerIdentity(a, track, layer, o);
  FillSwappedRegion(a, layer, o);
  SetHistoryValues(o, layer->PlaybackBars.load(), a.oldDouble);
  SetRegion(layer, a);
  if (layer->clip) recomputeLayerPlaybackBars(track, layer);
  // The bars the layer had come back as they were: a spread slice holds its slice's bars, which
  // a count from its frames only comes near.
  if (FinitePositive(a.oldDouble)) {
    layer->PlaybackBars.store(a.oldDouble);
    layer->bump_phase_revision();
  }
  // Requested last, once region and bars are both final.
  if (layer->clip) RequestLayerWarpRenderForHistory(core, layer);
  return true;
}

// Restores the warp switch and markers, and the region too when the record includes it. Unlike the
// other layer kinds it takes the structure mutex, marks the dirty state and publishes by itself,
// so ApplySessionHistoryValue calls it without the lock. A layer without a clip is refused.
bool ApplyLayerWarp(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  Track* track = nullptr;
  Layer* layer = nullptr;
  {
    std::lock_guard lock(song->structureMutex);
    layer = FindLayer(song, a, track);
    if (!layer || !layer->clip) return false;
    const bool enabledBefore = layer->WarpEnabled;
    // Copied, not referenced: set_warp_state is about to replace the markers, and the opposite
    // needs the former ones.
    std::vector<WarpMarker> markersBefore = layer->WarpMarkers;
    // The region as it is before the warp state changes it.
    if (a.warpIncludesRange) {
      FillSwappedRegion(a, layer, o);
      SetHistoryValues(o, layer->PlaybackBars.load(), a.oldDouble);
    }
    // A refused warp state ends the step here. The region part of the opposite may already be
    // filled by then, so the opposite means something only when the result is true.
    if (!layer->set_warp_state(a.oldWarpEnabled != 0, a.oldWarpMarkers)) return false;
    // The region goes in after the warp state, so the noted positions stand over whatever the warp
    // change did to them.
    if (a.warpIncludesRange) SetRegion(layer, a);
    CopyLayerIdentity(a, track, layer, o);
    o.warpIncludesRange = a.warpIncludesRange;
    o.newWarpEnabled = a.oldWarpEnabled;
    o.newWarpMarkers = a.oldWarpMarkers;
    o.oldWarpEnabled = enabledBefore ? 1 : 0;
    o.oldWarpMarkers = std::move(markersBefore);
  }
  // The bars are recomputed from the new markers and region before the render is requested.
  recomputeLayerPlaybackBars(track, layer);
  RequestLayerWarpRenderForHistory(core, layer);
  core.markSceneLayersDirty_(track->id, a.sceneIndex);
  core.markTrackStateDirty_(track->id);
  LayerWarpStateChanged state;
  state.trackId = track->id;
  state.sceneId = a.sceneIndex;
  state.layerId = layer->Id;
  state.enabled = layer->WarpEnabled;
  // The event carries the markers read back from the layer, not the record's list, so listeners
  // get what the layer really holds.
  for (const WarpMarker& m : layer->WarpMarkers) state.markers.push_back({m.SourceFrame, m.TargetBeat});
  PublishLayerWarpStateChanged(state);
  return true;
}

// Turns a stored band value between -18 and 18 into the 0 to 1 scale that goes back through
// set_eq_band: -18 gives 0, 0 gives 0.5, 9 gives 0.75 and 18 gives 1. Values outside the range are
// held at the ends. `band` must be a valid index, which ApplyTrackMix checks first.
float EqBandAsUnit(const Track* track, int band) {
  return std::clamp((track->eq[static_cast<size_t>(band)] + 18.0f) / 36.0f, 0.0f, 1.0f);
}

// Swaps one mixer value of a track. The values go in through the track's setters, while `before`
// is read from the field ahead of the call. The caller holds the structure mutex and uses `track`
// only after a true result.
bool ApplyTrackMix(Song* song, SessionHistoryAction& a, SessionHistoryAction& o, Track*& track) {
  track = findHistoryTrack(song, a.track, a.trackId);
  if (!track) return false;
  const float v = a.oldFloat;
  float before = a.newFloat;
  switch (static_cast<TrackMixParam>(a.trackMixParam)) {
    case TrackMixParam::kVolume:
      before = track->volume.load();
      track->set_volume(v);
      break;
    case TrackMixParam::kPan:
      before = track->pan;
      track->set_pan(v);
      break;
    case TrackMixParam::kGain:
      before = track->gain.load();
      track->set_gain(v);
      break;
    case TrackMixParam::kFeedback:
      before = track->feedback;
      track->set_feedback(v);
      break;
    case TrackMixParam::kMonitorLevel:
      before = track->mon.load();
      // A return track keeps its level, yet the step still succeeds and yields an opposite. For
      // other tracks the plug-ins are synced after the new level is in.
      if (!track->is_return_track()) {
        track->set_monitor_level(v);
        SyncTrackPluginsToMonitoring(song, track, 0);
      }
      break;
    case TrackMixParam::kFadeIn:
      before = static_cast<float>(track->fadeIn);
      track->set_fade_in(static_cast<int>(v));
      break;
    case TrackMixParam::kFadeOut:
      before = static_cast<float>(track->fadeOut);
      track->set_fade_out(static_cast<int>(v));
      break;
    case TrackMixParam::kEq:
      // The band index is checked before the array is read; a bad one refuses the step with the
      // track untouched and the opposite not yet filled.
      if (a.extraIndex < 0 || a.extraIndex > 2) return false;
      // The noted value must be on the scale the setter takes, not the stored one, or applying the
      // opposite would set a different band level.
      before = EqBandAsUnit(track, a.extraIndex);
      track->set_eq_band(a.extraIndex, v);
      break;
    case TrackMixParam::kFxSend:
      // The four sends are numbered 0 to 3; any other index is refused before anything is read or
      // set.
      if (a.extraIndex < 0 || a.extraIndex > 3) return false;
      before = track->get_fx_send(a.extraIndex);
      track->set_fx_send(a.extraIndex, v);
      break;
    default:
      break;
  }
  CopyTrackIdentity(a, track, o);
  o.trackMixParam = a.trackMixParam;
  o.extraIndex = a.extraIndex;
  SetHistoryValues(o, before, v);
  return true;
}

// The layers an auto spread added: switched off, those still live are taken back and kept in
// their slots, as a layer deletion keeps its layer; switched on, those still kept come back as
// they were. The list keeps, in place, only the layers this step took or put back, for the
// opposite; a kept layer whose clip has left the pool meanwhile is let go for good.
void ApplySpreadLayers(CoreThread& core, Song* song, Track& track, std::vector<SpreadLayerNote>& layers, bool on) {
  std::lock_guard lock(song->structureMutex);
  size_t moved = 0;
  // Each note is copied out, so it can be changed and written back at an earlier place while the
  // loop runs. `moved` never passes the reading position: if the second of three notes is skipped,
  // the first and third end up at 0 and 1.
  for (SpreadLayerNote note : layers) {
    if (note.sceneIndex < 0 || static_cast<size_t>(note.sceneIndex) >= track.scenes.size()) continue;
    Scene* cell = track.scenes[static_cast<size_t>(note.sceneIndex)];
    Layer* layer = cell ? findCellLayer(cell, note.layer, note.layerId) : nullptr;
    if (on) {
      if (!isLayerKeptForHistory(layer)) continue;
      // The pool is asked by id and must return the very same clip; a different clip under that id
      // counts as gone too. The layer is then removed for good, and its note drops out of the list
      // because `moved` does not advance.
      if (layer->clip && song->get_AudioClip(layer->clip->id) != layer->clip) {
        layer->reset_warp_publication();
        cell->remove_layer(layer);
        continue;
      }
      // Both slot flags are cleared before the slot is marked in use, so the layer no longer
      // counts as kept. Its playing state comes from the note written when it was taken away.
      layer->slotReserved = false;
      layer->slotFree = false;
      layer->playing = note.playing != 0;
      cell->mark_slot_in_use(layer);
      cell->StopButtonEnabled.store(true, std::memory_order_release);
    } else {
      if (!isLayerActive(layer)) continue;
      // Noted before the release, so that switching on again can restore whether the layer was
      // playing.
      note.playing = layer->playing ? 1 : 0;
      cell->release_layer(layer, false);
      // The reservation is what marks the released layer as kept: the slot stays with it until a
      // later step brings it back or lets it go.
      layer->slotReserved = true;
    }
    // In both directions the slot must not stay listed as released: a kept one is reserved, a
    // returned one is in use. The flag is derived anew from the list so that the two agree.
    std::erase(cell->releasedSlots, layer);
    cell->hasReleasedSlots = !cell->releasedSlots.empty();
    // The note takes the layer's current pointer and id, so the next step finds it even if this
    // one matched by id alone.
    note.layer = layer;
    note.layerId = layer->Id;
    layers[moved++] = note;
    core.markSceneLayersDirty_(track.id, note.sceneIndex);
  }
  // Cuts off the leftovers behind the compacted notes; with two of three moved, one entry goes.
  // The opposite thus never touches a layer this step left alone.
  layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(moved), layers.end());
}

// Restores one track setting. `before` is read even where the track's kind does not allow the
// change, so such a step changes nothing but still succeeds and gives an opposite. An unknown
// parameter behaves the same way. Side effects such as plug-in sync, warp renders and dirty cells
// belong to the single cases; the caller marks the track itself.
bool ApplyTrackSetting(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o,
                       Track*& track) {
  track = findHistoryTrack(song, a.track, a.trackId);
  if (!track) return false;
  const int v = a.oldInt;
  const bool on = v != 0;
  const bool regular = !track->is_return_track();
  const bool recordMonitor = track->is_record_monitor();
  int before = a.newInt;
  switch (static_cast<TrackSettingParam>(a.trackSettingParam)) {
    case TrackSettingParam::kMute:
      before = track->muted.load() ? 1 : 0;
      track->set_muted(on);
      break;
    case TrackSettingParam::kSolo:
      before = track->solo ? 1 : 0;
      track->set_is_solo(on);
      // A solo change is reported for all the song's tracks, not just this one, since soloing one
      // track bears on whether the others are heard.
      for (Track* t : song->tracks) {
        if (t) core.markTrackStateDirty_(t->id);
      }
      break;
    case TrackSettingParam::kReverse:
      before = track->reverse ? 1 : 0;
      // The layers' own flags go into the opposite before the uniform flag overwrites them.
      o.oldLayerReverse = CaptureLayerReverse(*track);
      o.newLayerReverse = a.oldLayerReverse;
      track->set_reverse(on);
      ReverseLayers(track, true, on);
      // The uniform flag goes first and the noted flags second; the other way round, the uniform
      // pass would wipe out what each layer had of its own.
      RestoreLayerReverse(*track, a.oldLayerReverse);
      for (size_t i = 0; i < track->scenes.size(); ++i) core.markSceneLayersDirty_(track->id, static_cast<int32_t>(i));
      break;
    case TrackSettingParam::kReverseLayers:
      before = track->reverse ? 1 : 0;
      track->set_reverse(on);
      // Here each layer flips its own flag instead of taking a common one. A flip is its own
      // inverse, so no list of flags has to be noted for the opposite.
      ReverseLayers(track, false, on);
      for (size_t i = 0; i < track->scenes.size(); ++i) core.markSceneLayersDirty_(track->id, static_cast<int32_t>(i));
      break;
    case TrackSettingParam::kArm:
      before = track->armed;
      if (regular) {
        // As the arm command: disarming cancels the record trigger of any cell, not only the current one.
        SetTrackArmed(song, track, on);
        // The plug-ins are synced after the arm state has changed, and the number passed depends
        // on the direction: 257 when arming, 256 when disarming.
        SyncTrackPluginsToMonitoring(song, track, static_cast<uint16_t>(256 + (on ? 1 : 0)));
      }
      break;
    case TrackSettingParam::kPlayLock:
      before = track->playLock ? 1 : 0;
      if (regular) {
        track->set_play_lock(on);
        // An unlocked track goes back to the song's scene, held within its own cells: with song
        // scene 5 and four cells it lands on 3. The check for an empty list is needed because the
        // upper bound would otherwise be -1, below the lower one.
        if (!on && !track->scenes.empty()) {
          track->currentSceneIndex = std::clamp(song->currentScene, 0, static_cast<int>(track->scenes.size()) - 1);
        }
      }
      break;
    case TrackSettingParam::kQuantizeMode:
      before = track->quantizeMode;
      if (regular) {
        track->set_quantize_mode(v);
        // The new mode is set first, then a render is requested for the active layers of each
        // cell. Layers without a clip are passed over inside the request.
        for (Scene* cell : track->scenes) {
          if (!cell) continue;
          for (Layer* layer : cell->layers) {
            if (isLayerActive(layer)) RequestLayerWarpRenderForHistory(core, layer);
          }
        }
      }
      break;
    case TrackSettingParam::kAutoSpread:
      before = track->autoSpread ? 1 : 0;
      if (regular) {
        // The switch alone: what its spread added goes and comes back with the record, so that a
        // redo spreads nothing anew.
        track->autoSpread = on;
        // This call trims the record's list to the layers it really moved, so the list may be
        // handed to the opposite only afterwards. The record gives its list up in the process.
        ApplySpreadLayers(core, song, *track, a.spreadLayers, on);
        o.spreadLayers = std::move(a.spreadLayers);
      }
      break;
    case TrackSettingParam::kRandomPanning:
      before = track->layersRandomPanning ? 1 : 0;
      if (regular) track->set_layers_random_panning(on);
      break;
    case TrackSettingParam::kContinuousOverdub:
      before = track->continuousOverdub ? 1 : 0;
      if (regular) track->set_continuous_overdub(on);
      break;
    case TrackSettingParam::kPfl:
      before = track->pfl.load() ? 1 : 0;
      setTrackPflWithMuteRule(track, on);
      break;
    case TrackSettingParam::kMonitorStyle:
      before = track->monitorStyle.load();
      if (regular) {
        // Input-only and off pass through as they are; any other number, an unknown one included,
        // becomes auto.
        track->set_monitor_style(v == MonitorStyle::kInputOnly || v == MonitorStyle::kOff ? v : MonitorStyle::kAuto);
        SyncTrackPluginsToMonitoring(song, track, 0);
      }
      break;
    case TrackSettingParam::kMonitorAutoBehavior:
      before = track->monitorAutoBehavior;
      if (regular) {
        track->set_monitor_auto_behavior(v);
        SyncTrackPluginsToMonitoring(song, track, 0);
      }
      break;
    case TrackSettingParam::kMidiOutputMode:
      before = track->midiOutputMode;
      track->set_midi_output_mode(v);
      break;
    case TrackSettingParam::kFxPreFader:
      if (a.extraIndex < 0 || a.extraIndex > 3) return false;
      before = (track->fxPreMask >> a.extraIndex) & 1;
      // Each send owns one bit of the mask, and the others must survive. With mask 1 and index 2,
      // switching on gives 5, and switching off again gives 1.
      if (on) {
        track->fxPreMask = track->fxPreMask | (1 << a.extraIndex);
      } else {
        track->fxPreMask = track->fxPreMask & ~(1 << a.extraIndex);
      }
      break;
    case TrackSettingParam::kRmStartWithMaster:
      before = track->rmStartWithMaster ? 1 : 0;
      // The record-monitor settings are written only on a track that is a record monitor now; on
      // any other the value is just read for the opposite.
      if (recordMonitor) track->set_rm_start_with_master(on);
      break;
    case TrackSettingParam::kRmStartWithTransport:
      before = track->rmStartWithTransport ? 1 : 0;
      if (recordMonitor) track->set_rm_start_with_transport(on);
      break;
    case TrackSettingParam::kRmLinkStart:
      before = track->rmLinkStart ? 1 : 0;
      if (recordMonitor) track->set_rm_link_start(on);
      break;
    case TrackSettingParam::kRmMaxRecordSeconds:
      before = track->rmMaxRecordSeconds;
      // Zero and negative limits are raised to 1, so the setter is given at least one second.
      if (recordMonitor) track->set_rm_max_record_seconds(v <= 0 ? 1 : v);
      break;
    default:
      break;
  }
  CopyTrackIdentity(a, track, o);
  o.trackSettingParam = a.trackSettingParam;
  o.extraIndex = a.extraIndex;
  SetHistoryValues(o, before, v);
  return true;
}

// Restores a volume, a return level or a cut parameter of the master. An index out of range is
// refused before anything changes. Return levels and cut parameters are also saved as preferences,
// so the saved setting follows the undo; the two volumes are only published.
bool ApplyMasterValue(Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  Master* master = song->master;
  if (!master) return false;
  const float v = a.oldFloat;
  float before = a.newFloat;
  switch (a.masterParam) {
    case 0:
      before = static_cast<float>(master->masterVolume.load());
      master->masterVolume.store(v);
      PublishMasterState(song);
      break;
    case 1:
      before = static_cast<float>(master->pflVolume.load());
      master->pflVolume.store(v);
      PublishPflState(song);
      break;
    case 2: {
      if (a.extraIndex < 0 || a.extraIndex > 3) return false;
      before = master->getReturnLevel(a.extraIndex);
      // The level is held within 0 to 1, and the same clamped number goes to the master and the
      // preference, so the two agree. The opposite notes the unclamped value.
      const float level = std::clamp(v, 0.0f, 1.0f);
      master->setReturnLevel(a.extraIndex, level);
      saveMasterReturnPreference(a.extraIndex, level);
      break;
    }
    case 3:
      if (a.extraIndex < 0 || a.extraIndex > 5) return false;
      before = master->get_cut_param(a.extraIndex);
      master->set_cut_param(a.extraIndex, v);
      // Saves the parameter as read back after the set, so the preference matches what the master
      // actually holds.
      saveMasterFilterPreference(a.extraIndex, master->get_cut_param(a.extraIndex));
      PublishMasterState(song);
      break;
    default:
      break;
  }
  o.kind = a.kind;
  o.masterParam = a.masterParam;
  o.extraIndex = a.extraIndex;
  SetHistoryValues(o, before, v);
  return true;
}

// Index 0 stands for the main outputs and 1 for the PFL outputs; others are refused. Either way
// the present channels are read for the opposite before the new ones go in, the preference is
// saved, and the state is published last so that it shows the new routing.
bool ApplyMasterRouting(Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  Master* master = song->master;
  if (!master || (a.extraIndex != 0 && a.extraIndex != 1)) return false;
  o.kind = a.kind;
  o.extraIndex = a.extraIndex;
  o.newOutputChannels = a.oldOutputChannels;
  if (a.extraIndex == 0) {
    o.oldOutputChannels = master->get_outChs();
    applyMasterOutputChannels(*song, a.oldOutputChannels);
    saveMasterOutputChannelsPreference(a.oldOutputChannels);
    PublishMasterState(song);
  } else {
    o.oldOutputChannels = master->get_pfl_outChs();
    master->set_pfl_outChs(a.oldOutputChannels);
    savePflOutputChannelsPreference(a.oldOutputChannels);
    PublishPflState(song);
  }
  return true;
}

// Restores the tempo, the note base tempo or the song's own tempo. The opposite always takes the
// record's old value as its new one, even where the value was clamped or passed over.
bool ApplyTempoValue(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  double before = a.newDouble;
  switch (a.tempoParam) {
    case 0: {
      before = song->get_bpm();
      // A value that is not finite falls back to the tempo in force, and the result is held within
      // 1 to 999: 1200 becomes 999 and 0 becomes 1. The finite check has to come first, since
      // clamping a NaN would not replace it.
      const double bpm = std::clamp(std::isfinite(a.oldDouble) ? a.oldDouble : before, 1.0, 999.0);
      song->set_bpm(bpm);
      core.requestWarpRendersAfterTempoChange_();
      // The tempo is read back from the song, so listeners are told the one really in force.
      const double now = song->get_bpm();
      PublishTempoChanged(&now);
      break;
    }
    case 1: {
      before = song->bpmNoteBaseTempo.load();
      song->bpmNoteBaseTempo.store(a.oldDouble);
      const double base = a.oldDouble;
      PublishBpmNoteBaseCaptured(&base);
      break;
    }
    case 2:
      before = song->songTempo;
      // A zero, negative or non-finite tempo is ignored and the present one stays.
      if (FinitePositive(a.oldDouble)) song->songTempo = a.oldDouble;
      break;
    default:
      break;
  }
  o.kind = a.kind;
  o.tempoParam = a.tempoParam;
  SetHistoryValues(o, before, a.oldDouble);
  return true;
}

// Refused without a metronome. Only parameter 0 changes anything; other values just turn the
// record round.
bool ApplyMetronomeVolume(Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  if (!song->metro) return false;
  float before = a.newFloat;
  if (a.metronomeParam == 0) {
    before = static_cast<float>(song->metro->clickVolume.load());
    song->metro->set_volume(a.oldFloat);
    // At zero volume the click falls silent, and the meters are reset so that they do not keep
    // showing its last level.
    if (a.oldFloat <= 0.0f && song->master) song->master->reset_meters();
    PublishMetronomeState(song);
  }
  o.kind = a.kind;
  o.metronomeParam = a.metronomeParam;
  SetHistoryValues(o, before, a.oldFloat);
  return true;
}

// Restores one session-wide switch or the master clip id. The two metronome cases need a metronome
// and refuse without one; the clip id is stored as given, without looking the clip up.
bool ApplySessionSetting(Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  const int v = a.oldInt;
  int before = a.newInt;
  switch (a.sessionSettingParam) {
    case 0:
      if (!song->metro) return false;
      before = song->metro->muted.load() ? 1 : 0;
      song->metro->set_is_muted(v != 0);
      if (v != 0 && song->master) song->master->reset_meters();
      PublishMetronomeState(song);
      break;
    case 1:
      if (!song->metro) return false;
      before = song->metronomeToPfl.load() ? 1 : 0;
      song->metronomeToPfl.store(v != 0);
      // The meters are reset in both directions, because the click moves from one output to the
      // other and leaves its level behind.
      if (song->master) song->master->reset_meters();
      PublishMetronomeState(song);
      break;
    case 2: {
      before = song->masterClipId;
      song->masterClipId = v;
      const int32_t id = v;
      PublishMasterClipChanged(&id);
      break;
    }
    default:
      break;
  }
  o.kind = a.kind;
  o.sessionSettingParam = a.sessionSettingParam;
  SetHistoryValues(o, before, v);
  return true;
}

// Handles the track kinds whose values do not fit a single number. The identity is filled before
// the switch, so a refused kind leaves a partly filled opposite; the caller uses it only on true.
bool ApplyTrackRouting(Song* song, SessionHistoryAction& a, SessionHistoryAction& o, Track*& track) {
  track = findHistoryTrack(song, a.track, a.trackId);
  if (!track) return false;
  std::vector<int32_t> in;
  std::vector<int32_t> out;
  CopyTrackIdentity(a, track, o);
  switch (a.kind) {
    case K::TrackInputRouting:
      if (track->is_return_track() || track->type.load() == TrackType::kMidi) return false;
      track->get_io_channels(in, out);
      track->set_inChs(a.oldInputChannels);
      o.oldInputChannels = std::move(in);
      // The channels are read a second time after the set, so the opposite notes what the track
      // took rather than what was asked for. `in` is refilled here after having been moved from.
      track->get_io_channels(in, out);
      o.newInputChannels = in;
      return true;
    case K::TrackOutputRouting: {
      track->get_io_channels(in, out);
      o.oldOutputChannels = out;
      o.oldOutputTarget = track->get_output_target();
      // The outputs and the target are applied in one call, and both are read before and after it,
      // so that the opposite describes a complete routing on either side.
      applyTrackOutputRouting(track, a.oldOutputChannels, a.oldOutputTarget);
      track->get_io_channels(in, out);
      o.newOutputChannels = out;
      o.newOutputTarget = track->get_output_target();
      return true;
    }
    case K::TrackInternalInputRouting:
      if (track->is_return_track()) return false;
      o.oldInputSourceKind = track->internalInputSourceKind;
      o.oldInputSourceTrackId = track->internalInputSourceTrackId;
      o.oldInputTapPoint = track->internalInputTapPoint;
      // Source kind, track id and tap point belong together: all three are noted before the call,
      // and read again after it to catch what was actually set.
      applyInternalInputRouting(track, a.oldInputSourceKind, a.oldInputSourceTrackId, a.oldInputTapPoint);
      o.newInputSourceKind = track->internalInputSourceKind;
      o.newInputSourceTrackId = track->internalInputSourceTrackId;
      o.newInputTapPoint = track->internalInputTapPoint;
      return true;
    case K::TrackMidiInputDevice:
      o.oldText = track->get_midi_input_device_name();
      o.oldInt = track->midiInputDeviceId;
      o.newText = a.oldText;
      o.newInt = a.oldInt;
      track->set_midi_input_device(a.oldText, a.oldInt);
      return true;
    case K::TrackRecordMonitor: {
      if (track->is_return_track()) return false;
      // The flag itself, as the command records it: a track switched off keeps the record-monitor
      // kind, so the kind would read as the flag still on.
      o.oldRecordMonitor = track->recordMonitorFlag ? 1 : 0;
      o.oldTrackType = track->type.load();
      o.oldArmed = track->armed != 0 ? 1 : 0;
      o.oldQuantizeMode = track->quantizeMode;
      o.oldCurrentScene = track->currentSceneIndex;
      // The setters below start only after all five old values are noted, since a change of kind
      // or flag may affect the others. The noted type and arm state are set explicitly after the
      // flag, so they have the last word.
      track->set_is_record_monitor(a.oldRecordMonitor != 0);
      track->set_type(a.oldTrackType);
      track->set_armed(a.oldArmed != 0);
      SyncTrackPluginsToMonitoring(song, track, 0);
      track->set_quantize_mode(a.oldQuantizeMode);
      const int cells = static_cast<int>(track->scenes.size());
      // The noted scene is held within the cells the track has now: 6 with four cells becomes 3,
      // while a negative one or a track without cells gives 0. The opposite still keeps the scene
      // as noted.
      int scene = std::min(a.oldCurrentScene, cells - 1);
      if (scene < 1 || cells == 0) scene = 0;
      track->currentSceneIndex = scene;
      o.newRecordMonitor = a.oldRecordMonitor;
      o.newTrackType = a.oldTrackType;
      o.newArmed = a.oldArmed;
      o.newQuantizeMode = a.oldQuantizeMode;
      o.newCurrentScene = a.oldCurrentScene;
      return true;
    }
    case K::TrackName:
      o.oldText = track->get_name();
      o.newText = a.oldText;
      track->set_name(a.oldText);
      return true;
    default:
      return false;
  }
}

// Restores a scene's name, the chain's list or the chain's state. Called without the structure
// mutex, which only the list case takes for itself. The kind is filled in even when the step is
// then refused.
bool ApplySceneValue(Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  o.kind = a.kind;
  switch (a.kind) {
    case K::SceneName:
      if (a.sceneIndex < 0 || a.sceneIndex >= song->sceneCount) return false;
      o.sceneIndex = a.sceneIndex;
      o.oldText = song->get_scene_name(a.sceneIndex);
      o.newText = a.oldText;
      song->set_scene_name(a.sceneIndex, a.oldText);
      return true;
    case K::SceneChainIds:
      // The noted list goes in and the chain comes out in its place; the chain as restored is
      // noted in the room of the record's other list, made for either list.
      song->exchange_scene_chain_ids(a.oldChainIds);
      {
        std::lock_guard lock(song->structureMutex);
        // Copied under the mutex, since the chain belongs to the song and is read here directly.
        // By now `oldChainIds` holds the chain that was in force before the exchange.
        a.newChainIds = song->sceneChainIds;
      }
      // Both lists are moved, not copied, so the record is used up after this step and only the
      // opposite can be applied next.
      o.oldChainIds = std::move(a.oldChainIds);
      o.newChainIds = std::move(a.newChainIds);
      return true;
    case K::SceneChainState:
      // All six parts of the chain state are read before the single call that replaces them. The
      // text and integer fields, used for other things in other kinds, carry the auto mode and the
      // cursor here.
      o.oldChainEnabled = song->get_scene_chain_enabled() ? 1 : 0;
      o.oldChainAutoEnabled = song->get_scene_chain_auto_enabled() ? 1 : 0;
      o.oldChainLoop = song->get_scene_chain_loop_enabled() ? 1 : 0;
      o.oldChainRecordLoop = song->get_scene_chain_record_loop_enabled() ? 1 : 0;
      o.oldText = song->get_scene_chain_auto_mode();
      o.oldInt = song->get_scene_chain_cursor();
      o.newChainEnabled = a.oldChainEnabled;
      o.newChainAutoEnabled = a.oldChainAutoEnabled;
      o.newChainLoop = a.oldChainLoop;
      o.newChainRecordLoop = a.oldChainRecordLoop;
      o.newText = a.oldText;
      o.newInt = a.oldInt;
      song->set_scene_chain_state(a.oldChainEnabled != 0, a.oldChainAutoEnabled != 0, a.oldChainLoop != 0,
                                  a.oldChainRecordLoop != 0, a.oldText, a.oldInt);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Null layers and layers without a clip are passed over, so callers may ask without checking what
// kind of layer they have.
void RequestLayerWarpRenderForHistory(CoreThread&, Layer* layer) {
  if (layer && layer->clip) layer->request_warp_render();
}

// Sends a record to the step for its kind and gives back whether it was applied; only then is the
// opposite to be used. The layer and track kinds run under one hold of the structure mutex taken
// here, whereas the warp, master, tempo and scene kinds are called without it. Unknown kinds
// return false.
bool ApplySessionHistoryValue(CoreThread& core, Song* song, SessionHistoryAction& a, SessionHistoryAction& o) {
  Track* track = nullptr;
  bool ok = false;
  switch (a.kind) {
    case K::LayerMixValue:
    case K::LayerTimingValue:
    case K::LayerSetting:
    case K::LayerRange: {
      {
        std::lock_guard lock(song->structureMutex);
        if (a.kind == K::LayerMixValue) ok = ApplyLayerMix(song, a, o, track);
        if (a.kind == K::LayerTimingValue) ok = ApplyLayerTiming(core, song, a, o, track);
        if (a.kind == K::LayerSetting) ok = ApplyLayerSetting(core, song, a, o, track);
        if (a.kind == K::LayerRange) ok = ApplyLayerRange(core, song, a, o, track);
      }
      // A true result guarantees that `track` was set, so it may be used here. The cell and the
      // track are both marked, as a layer's value can show in either.
      if (ok) {
        core.markSceneLayersDirty_(track->id, a.sceneIndex);
        core.markTrackStateDirty_(track->id);
      }
      return ok;
    }
    case K::LayerWarp:
      // Called without the lock because it takes the mutex itself, and does its own marking and
      // publishing.
      return ApplyLayerWarp(core, song, a, o);
    case K::TrackMixValue:
    case K::TrackSetting:
    case K::TrackInputRouting:
    case K::TrackOutputRouting:
    case K::TrackInternalInputRouting:
    case K::TrackMidiInputDevice:
    case K::TrackRecordMonitor:
    case K::TrackName: {
      {
        std::lock_guard lock(song->structureMutex);
        if (a.kind == K::TrackMixValue) {
          ok = ApplyTrackMix(song, a, o, track);
        } else if (a.kind == K::TrackSetting) {
          ok = ApplyTrackSetting(core, song, a, o, track);
        } else {
          ok = ApplyTrackRouting(song, a, o, track);
        }
      }
      // Only the track is marked here; the settings that touch cells or other tracks have marked
      // those themselves.
      if (ok) core.markTrackStateDirty_(track->id);
      return ok;
    }
    case K::MasterValue:
      return ApplyMasterValue(song, a, o);
    case K::MasterRouting:
      return ApplyMasterRouting(song, a, o);
    case K::TempoValue:
      return ApplyTempoValue(core, song, a, o);
    case K::MetronomeVolume:
      return ApplyMetronomeVolume(song, a, o);
    case K::SessionSetting:
      return ApplySessionSetting(song, a, o);
    case K::SceneName:
    case K::SceneChainIds:
    case K::SceneChainState:
      return ApplySceneValue(song, a, o);
    case K::PreferencesRuntime: {
      o.kind = a.kind;
      o.newPreferences = a.oldPreferences;
      // The present preferences must be captured before the next call replaces them, or the
      // opposite would hold the restored ones on both sides.
      o.oldPreferences = CapturePreferencesRuntimeState(song);
      std::vector<int32_t> changed;
      ApplyPreferencesRuntimeState(song, a.oldPreferences, changed);
      // Applying the preferences fills `changed` with the ids of the tracks it altered, and only
      // those are marked.
      for (int32_t id : changed) core.markTrackStateDirty_(id);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace tw
