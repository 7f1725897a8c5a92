/*
 * Rebuilds the layers of one track's scene cells from the saved project JSON. RestoreProjectCells
 * matches each saved entry to an existing cell by its Id, and RestoreCell walks that entry's layer
 * list. Each layer is first read into a plain SavedLayer with fallbacks for missing values; then a
 * slot is taken from the cell, and FillLayer copies the values over. The slot must hold its audio
 * or MIDI clip before FillLayer runs, because the end point, the playback bars and the MIDI events
 * depend on it. An entry that cannot be used is skipped and the rest still load.
 */
#include "persistence/project_restore_cells.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "runtime/log.h"
#include "dsp/warp/warp_marker.h"
#include "persistence/project_json_reads.h"
#include "persistence/project_load_reads.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using nlohmann::json;

// A member read under its first present spelling ("X else x").
double NumberEither(const json& o, const char* a, const char* b, double fallback) {
  // The spelling is settled before the value is read, so when the chosen member cannot be read as
  // a number the result is the fallback and the other spelling is not tried.
  const char* key = FirstPresentKey(o, {a, b});
  return key ? LoadNumber(o, key, fallback) : fallback;
}
bool BoolEither(const json& o, const char* a, const char* b, bool fallback) {
  const char* key = FirstPresentKey(o, {a, b});
  return key ? LoadBool(o, key, fallback) : fallback;
}
int32_t IntEither(const json& o, const char* a, const char* b, int32_t fallback) {
  const char* key = FirstPresentKey(o, {a, b});
  return key ? LoadInt(o, key, fallback) : fallback;
}

// One layer's saved values, held apart from the live layer so that reading and repair finish
// before a slot is taken. The initial values stand for members the file lacks. `midi` borrows from
// the parsed JSON, so a SavedLayer must not outlive that document.
struct SavedLayer {
  int32_t id = -1;
  int32_t clipId = -1;
  double volume = 1.0;
  double gain = 1.0;
  double pan = 0.5;
  double originalBpm = 120.0;
  double playbackBpm = 120.0;
  double originalBars = 4.0;
  double playbackBars = 4.0;
  bool reverse = false;
  bool timeStretch = false;
  double tune = 0.0;
  int32_t playMode = 1;
  int32_t fadeIn = 0;
  int32_t fadeOut = 0;
  double start = 0.0;
  bool hasEnd = false;
  double end = 0.0;
  bool useSelection = false;
  bool tailsAcrossLoop = false;
  int32_t tailMode = 0;
  double playStart = 0.0;
  int32_t startMode = 0;
  double zoom = 1.0;
  double viewCenter = 0.5;
  bool warpEnabled = false;
  bool markersValid = true;
  std::vector<WarpMarker> markers;
  double feedbackCounter = 0.0;
  bool mute = false;
  bool solo = false;
  int32_t reverseSyncMode = 0;
  const json* midi = nullptr;
};

// The first of the three id spellings whose value is an integer; others are passed over.
int32_t LayerId(const json& l) {
  // Unlike the Either helpers, a spelling with an unusable value does not end the search: "Id":
  // "x" with "LayerId": 7 gives 7. With no usable spelling the result is -1, for which RestoreCell
  // picks a substitute on MIDI tracks.
  for (const char* key : {"Id", "LayerId", "layerId"}) {
    const json* v = FindMember(l, key);
    int32_t id = 0;
    if (v && v->is_number_integer() && JsonValueToInt32(*v, id)) return id;
  }
  return -1;
}

// Markers: absent is a valid empty list; anything but an array of at most the layer's limit of
// objects with an integer source frame and a numeric target beat makes the whole list invalid.
void ReadMarkers(const json& l, SavedLayer& out) {
  const char* key = FirstPresentKey(l, {"WarpMarkers", "warpMarkers"});
  if (!key) return;
  const json& list = l.at(key);
  if (!list.is_array() || list.size() > Layer::kMaxWarpMarkers) {
    // Markers read before a bad one stay in the list, so the flag, not the list's size, decides
    // whether the list may be applied.
    out.markersValid = false;
    return;
  }
  out.markers.reserve(list.size());
  for (const json& m : list) {
    const char* frameKey = FirstPresentKey(m, {"SourceFrame", "sourceFrame"});
    const char* beatKey = FirstPresentKey(m, {"TargetBeat", "targetBeat"});
    int64_t frame = 0;
    if (!m.is_object() || !frameKey || !beatKey || !m.at(frameKey).is_number_integer() ||
        !JsonValueToInt64(m.at(frameKey), frame) || !m.at(beatKey).is_number()) {
      out.markersValid = false;
      return;
    }
    out.markers.push_back(WarpMarker{frame, m.at(beatKey).get<double>()});
  }
}

// Reads every value with its fallback, repairing some here; FillLayer limits others once the
// clip's length is known. The track is needed for the default of the reverse sync mode.
SavedLayer ReadLayer(const json& l, const Track& track) {
  SavedLayer s;
  s.id = LayerId(l);
  s.clipId = LoadInt(l, "ClipId", -1);
  s.volume = LoadNumber(l, "Volume", 1.0);
  s.gain = NumberEither(l, "Gain", "gain", 1.0);
  // The finite test has to come before the clamp, since std::clamp passes not-a-number through. A
  // saved gain of 25 becomes 18, and an infinite one becomes 1.
  s.gain = std::isfinite(s.gain) ? std::clamp(s.gain, 0.0, 18.0) : 1.0;
  s.pan = LoadNumber(l, "Pan", 0.5);
  s.originalBpm = LoadNumber(l, "OriginalBpm", 120.0);
  s.playbackBpm = NumberEither(l, "PlaybackBpm", "playbackBpm", 120.0);
  s.originalBars = NumberEither(l, "OriginalBars", "originalBars", 4.0);
  s.playbackBars = NumberEither(l, "PlaybackBars", "playbackBars", 4.0);
  s.reverse = LoadBool(l, "Reverse", false);
  s.timeStretch = BoolEither(l, "TimeStretchEnabled", "timeStretchEnabled", false);
  s.tune = NumberEither(l, "TuneSemitones", "tuneSemitones", 0.0);
  s.tune = std::isfinite(s.tune) ? std::clamp(s.tune, -24.0, 24.0) : 0.0;
  s.playMode = IntEither(l, "PlayMode", "playMode", 1);
  s.fadeIn = LoadInt(l, "FadeIn", 0);
  s.fadeOut = LoadInt(l, "FadeOut", 0);
  s.start = NumberEither(l, "StartPoint", "startPoint", 0.0);
  if (const char* key = FirstPresentKey(l, {"EndPoint", "endPoint"})) {
    // Keeps a missing end point apart from a saved 0: FillLayer puts a missing one on the clip's
    // last frame.
    s.hasEnd = true;
    s.end = LoadNumber(l, key, 0.0);
  }
  s.useSelection = BoolEither(l, "UseSelection", "useSelection", false);
  s.tailsAcrossLoop = BoolEither(l, "AllowMidiNoteTailsAcrossLoop", "allowMidiNoteTailsAcrossLoop", false);
  s.tailMode = std::clamp(IntEither(l, "MidiTailOverlapMode", "midiTailOverlapMode", 0), 0, 1);
  // The start point is the fallback here, so it has to be read earlier.
  s.playStart = LoadNumber(l, "PlayStart", s.start);
  s.startMode = LoadInt(l, "StartMode", 0);
  s.zoom = NumberEither(l, "WaveformZoomX", "waveformZoomX", 1.0);
  s.viewCenter = NumberEither(l, "WaveformViewCenter", "waveformViewCenter", 0.5);
  s.warpEnabled = BoolEither(l, "WarpEnabled", "warpEnabled", false);
  ReadMarkers(l, s);
  s.feedbackCounter = NumberEither(l, "FeedbackCounter", "feedbackCounter", 0.0);
  // FillLayer uses the counter as an exponent, where a negative value would turn decay into
  // growth.
  if (!std::isfinite(s.feedbackCounter) || s.feedbackCounter < 0.0) s.feedbackCounter = 0.0;
  s.mute = BoolEither(l, "Mute", "mute", false);
  s.solo = BoolEither(l, "Solo", "solo", false);
  s.reverseSyncMode = LoadInt(l, "ReverseSyncMode", track.reverseSyncMode);
  const json* midi = FindMember(l, "Midi");
  s.midi = midi && midi->is_object() ? midi : nullptr;
  return s;
}

// Frame positions and levels: not-a-number and infinities count as 0.
float ToFloat(double v) { return std::isfinite(v) ? ToFloatSaturated(v) : 0.0f; }

// A free slot for a MIDI layer: one that holds neither an audio clip nor MIDI data.
Layer* TakeMidiSlot(Scene& cell) {
  // Returns null when the cell has no slot left. Otherwise the slot's audio clip, playback state
  // and warp state are reset before it gets a new, empty MIDI clip, which ApplyMidi fills later.
  cell.prepare_midi_note_tables();
  Layer* slot = cell.add_layer();
  if (!slot) return nullptr;
  slot->clip = nullptr;
  slot->playing = false;
  slot->recording = false;
  slot->reset_playback();
  slot->reset_warp_publication();
  slot->set_midi_clip(new MidiClip());
  return slot;
}

// Stands in for a missing MIDI layer id: the slot third in the cell's list gives 2. A slot not in
// the list gives 0.
int PoolPosition(const Scene& cell, const Layer* slot) {
  const auto it = std::find(cell.layers.begin(), cell.layers.end(), slot);
  return it == cell.layers.end() ? 0 : static_cast<int>(it - cell.layers.begin());
}

// Holds the clip's mutex for the whole fill, so another thread taking that mutex cannot see half
// the events. Without an "Events" array the length is still set and the event list is left as it
// was.
void ApplyMidi(Layer& layer, const json& midi) {
  MidiClip* clip = layer.midi;
  if (!clip) return;
  std::lock_guard lock(clip->mutex);
  clip->lengthSamples = LoadUint(midi, "LengthSamples", 0);
  const json* events = FindMember(midi, "Events");
  if (!events || !events->is_array()) return;
  clip->events.clear();
  clip->events.reserve(events->size());
  for (const json& e : *events) {
    if (!e.is_object()) continue;
    MidiEvent ev;
    // The masks wrap values instead of clamping them: a data byte of 200 becomes 72. Missing
    // members count as 0, and entries that are not objects are dropped.
    ev.status = static_cast<uint8_t>(LoadInt(e, "status", 0) & 0xFF);
    ev.data1 = static_cast<uint8_t>(LoadInt(e, "data1", 0) & 0x7F);
    ev.data2 = static_cast<uint8_t>(LoadInt(e, "data2", 0) & 0x7F);
    ev.sampleOffset = LoadUint(e, "sampleOffset", 0);
    clip->events.push_back(ev);
  }
}

void FillLayer(Track& track, int sceneIndex, Layer& layer, const SavedLayer& s, bool midiTrack) {
  // A MIDI layer already got its id in RestoreCell, perhaps a substitute, which the saved id must
  // not overwrite.
  if (!midiTrack) layer.Id = s.id;
  layer.Volume = ToFloat(s.volume);
  layer.Gain = static_cast<float>(s.gain);
  layer.set_pan(ToFloat(s.pan));
  layer.OriginalBpm = s.originalBpm;
  // These fields are written directly, so the phase revision is raised by hand after each of the
  // four tempo and bar values.
  layer.bump_phase_revision();
  layer.PlaybackBpm = s.playbackBpm;
  layer.bump_phase_revision();
  layer.OriginalBars = s.originalBars;
  layer.bump_phase_revision();
  // This value lasts only for a layer without audio frames; for the others it is worked out again
  // below.
  layer.PlaybackBars.store(s.playbackBars);
  layer.bump_phase_revision();
  layer.Reverse = s.reverse;
  layer.ReverseSyncMode.store(s.reverseSyncMode == 1 ? 1 : 0);
  layer.PlayMode = s.playMode;
  layer.set_time_stretch_enabled(s.timeStretch);
  layer.set_tune_semitones(s.tune);
  layer.FadeIn = s.fadeIn;
  layer.FadeOut = s.fadeOut;
  layer.set_start_point(ToFloat(s.start));
  const int32_t clipFrames = layer.clip ? std::max(layer.clip->frames, 0) : 0;
  // Without a saved end point, a clip of 48000 frames gets 47999, and a layer with no clip or
  // fewer than two frames gets 0.
  layer.set_end_point(s.hasEnd ? ToFloat(s.end) : static_cast<float>(clipFrames >= 2 ? clipFrames - 1 : 0));
  layer.UseSelection = s.useSelection;
  // Moves both points into the clip, with the end never before the start, then derives the
  // playback bars from the share of the clip that plays. With 4 original bars and a selection
  // range of 48000 out of 96000 frames, 4 * 48000 / 96000 gives 2 bars; without a selection it
  // stays 4. At least one frame counts, so an empty range does not give zero bars, and original
  // bars that are not positive and finite count as 1. The clamps need clipFrames above 0, which
  // the condition ensures.
  if (layer.clip && clipFrames > 0) {
    const double last = static_cast<double>(clipFrames) - 1.0;
    const double start = std::clamp(std::isfinite(static_cast<double>(layer.StartPoint)) ? layer.StartPoint : 0.0, 0.0, last);
    const double end = std::clamp(std::isfinite(static_cast<double>(layer.EndPoint)) ? layer.EndPoint : last, start, last);
    layer.set_start_point(static_cast<float>(start));
    layer.set_end_point(static_cast<float>(end));
    double lo = 0.0;
    double hi = clipFrames;
    if (layer.UseSelection) {
      const LayerSelectionRange r = ComputeLayerSelectionRange(start, end, static_cast<uint32_t>(clipFrames));
      lo = r.start;
      hi = r.end;
    }
    const double length = std::clamp(std::max(hi - lo, 0.0), 1.0, static_cast<double>(clipFrames));
    const double bars = s.originalBars > 0.0 && std::isfinite(s.originalBars) ? s.originalBars : 1.0;
    double playback = bars * length / clipFrames;
    if (!(playback > 0.0) || !std::isfinite(playback)) playback = bars;
    layer.set_playback_bars(std::clamp(playback, 0.000001, 1024.0));
  }
  layer.AllowMidiNoteTailsAcrossLoop = s.tailsAcrossLoop;
  layer.MidiTailOverlapMode = static_cast<uint8_t>(s.tailMode);
  layer.set_play_start(ToFloat(s.playStart));
  // Limited to 0..255 before the cast, so 256 becomes 255 instead of wrapping to 0.
  layer.StartMode.store(static_cast<uint8_t>(std::clamp(s.startMode, 0, 255)));
  layer.refresh_start_mode();
  layer.set_waveform_zoom_x(s.zoom);
  layer.set_waveform_view_center(s.viewCenter);

  bool warpApplied = false;
  // A list marked invalid is never handed over, and MIDI layers take no warp state. Whenever the
  // state is not applied the slot's markers are cleared, and a log line appears only if the file
  // had warp enabled or held markers.
  if (!midiTrack && s.markersValid) warpApplied = layer.set_warp_state(s.warpEnabled, s.markers);
  if (!warpApplied) {
    if (s.warpEnabled || !s.markers.empty()) {
      TW_LOG(1, 1) << "Ignoring invalid/non-audio Warp state while loading layer: trackId=" << track.id
                   << ", sceneId=" << sceneIndex << ", layerId=" << s.id << '\n';
    }
    layer.clear_warp_markers();
  }

  // The cap keeps the value within float range; the gain below uses the uncapped counter.
  layer.FeedbackCounter = static_cast<float>(std::min(s.feedbackCounter, 1.0e30));
  const double base = std::clamp(static_cast<double>(track.feedback), 0.0, 1.0);
  // The gain is the track's feedback, limited to 0..1, raised to the counter: feedback 0.5 with a
  // counter of 3 gives 0.125. A counter of 0 gives 1 even when the feedback is 0.
  const double feedbackGain = std::pow(base, s.feedbackCounter);
  layer.feedbackGain = std::isfinite(feedbackGain) ? static_cast<float>(feedbackGain) : 0.0f;
  layer.Mute = s.mute;
  if (midiTrack && s.midi) {
    ApplyMidi(layer, *s.midi);
    // Runs after ApplyMidi has returned and so released the clip's mutex.
    layer.normalize_midi_events();
  }
}

void RestoreCell(Track& track, int index, Scene& cell, const json& entry) {
  // Set before the layer list is looked at, so a cell without layers still gets its saved setting.
  cell.set_stop_button_enabled(LoadBool(entry, "StopButtonEnabled", true));
  const json* layers = FindMember(entry, "Layers");
  if (!layers || !layers->is_array()) return;
  const bool midiTrack = track.type.load() == TrackType::kMidi;
  // Solo waits until the whole list is loaded, so that solo_layer runs with all the cell's layers
  // in place. A layer already marked Solo by then is passed over.
  std::vector<Layer*> soloed;
  for (const json& l : *layers) {
    if (!l.is_object()) continue;
    const SavedLayer s = ReadLayer(l, track);
    Layer* slot = nullptr;
    if (!midiTrack) {
      if (s.clipId < 0) {
        TW_LOG(1, 1) << "Invalid clipId while loading layer: trackId=" << track.id << ", sceneId=" << index
                     << ", layerId=" << s.id << ", clipId=" << s.clipId << '\n';
        continue;
      }
      slot = cell.add_layer_from_pool(s.clipId);
      if (!slot) {
        TW_LOG(1, 1) << "Failed to create layer from pool while loading project: trackId=" << track.id
                     << ", sceneId=" << index << ", layerId=" << s.id << ", clipId=" << s.clipId << '\n';
        continue;
      }
    } else {
      // Tested before a slot is taken, so an entry without MIDI data does not use one up.
      if (!s.midi) continue;
      slot = TakeMidiSlot(cell);
      if (!slot) {
        TW_LOG(1, 1) << "No free Layer slots available while loading MIDI layer: trackId=" << track.id
                     << ", sceneId=" << index << ", layerId=" << s.id << '\n';
        continue;
      }
      slot->Id = s.id >= 0 ? s.id : PoolPosition(cell, slot);
    }
    FillLayer(track, index, *slot, s, midiTrack);
    if (s.solo) soloed.push_back(slot);
  }
  for (Layer* l : soloed) {
    if (!l->Solo) cell.solo_layer(l);
  }
}

}  // namespace

// Entries may come in any order and leave cells out, since "Id" and not the array position picks
// the cell. Nothing is emptied first: layers are added to what a cell holds, and a second entry
// with the same Id adds to the same cell.
void RestoreProjectCells(Track& track, const json& scenes) {
  if (!scenes.is_array()) return;
  for (const json& entry : scenes) {
    if (!entry.is_object()) continue;
    // A missing Id reads as -1 and is rejected with the negative ones, before the cast to an
    // unsigned index.
    const int32_t index = LoadInt(entry, "Id", -1);
    if (index < 0) {
      TW_LOG(1, 1) << "Invalid scene ID: " << index << '\n';
      continue;
    }
    if (static_cast<size_t>(index) >= track.scenes.size()) {
      TW_LOG(1, 1) << "Scene ID out of range while loading project: trackId=" << track.id << ", sceneId=" << index
                   << ", track->scenes.size()=" << track.scenes.size() << '\n';
      continue;
    }
    Scene* cell = track.scenes[static_cast<size_t>(index)];
    if (!cell) {
      TW_LOG(1, 1) << "Null Scene pointer while loading project: trackId=" << track.id << ", sceneId=" << index
                   << '\n';
      continue;
    }
    RestoreCell(track, index, *cell, entry);
  }
}

}  // namespace tw
