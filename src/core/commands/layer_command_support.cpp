/*
 * Resolves layers and computes the values that layer edits store. The clamps and the playhead rule
 * are pure arithmetic on the numbers passed in, so a handler can settle a region before it writes
 * anything. The copy, first-bar and reverse functions write to layers directly, take no lock
 * themselves and record no history.
 */
#include "core/commands/layer_command_support.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "records/session_modes.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

// All three pointers stay null until the layer is known to be in use, so callers need to test
// `layer` alone.
LayerTarget ResolveLayerTarget(Song* song, int32_t trackId, int32_t sceneIndex, int32_t layerId) {
  LayerTarget target;
  if (!song) return target;
  Scene* cell = song->get_scene(trackId, sceneIndex);
  if (!cell) return target;
  Layer* layer = cell->find_layer(layerId);
  // A free slot keeps its last id; an edit there would change nothing the page can see.
  if (!layer || layer->slotFree) return target;
  target.track = song->get_track_by_id(trackId);
  target.cell = cell;
  target.layer = layer;
  return target;
}

// With a request of 500, a selection of 100 to 399 in a clip of 1000 frames and another fade of
// 50, the room is 299 - 50 = 249 and 249 is stored.
int32_t ClampLayerFadeLength(int32_t requested, float start, float end, int64_t clipFrames, int32_t otherFade) {
  if (requested < 0) return 0;
  int64_t room = 0;
  if (clipFrames > 0) {
    const int64_t last = clipFrames - 1;
    // llround has no usable result for NaN or infinity, so such a start counts as frame 0 and such
    // an end as the last frame.
    const int64_t s = std::clamp<int64_t>(std::isfinite(start) ? std::llround(start) : 0, 0, last);
    const int64_t e = std::clamp<int64_t>(std::isfinite(end) ? std::llround(end) : last, s, last);
    room = std::max<int64_t>(std::max<int64_t>(e - s, 0) - std::max(otherFade, 0), 0);
  }
  return static_cast<int32_t>(std::min<int64_t>(requested, room));
}

void ClampLayerRange(float& start, float& end, int64_t frames) {
  // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0.
  if (!(start >= 0.0f)) start = 0.0f;
  if (!(end >= 0.0f)) end = 0.0f;
  if (frames > 0) {
    const float last = static_cast<float>(frames - 1);
    start = std::min(start, last);
    end = std::min(end, last);
  }
  // The end is raised after both caps: 800 to 200 in a clip of 501 frames first becomes 500 to
  // 200, then 500 to 500.
  end = std::max(end, start);
}

float KeepPlayheadInRange(float playhead, bool useSelection, float start, float end, int64_t frames) {
  if (!std::isfinite(playhead) || playhead < 0.0f) return start;
  if (!useSelection) return playhead;
  // The end frame belongs to the selection, hence the added 1. It is added in double because a
  // float above 16777216 can no longer hold every whole number. For 100 to 199 in 150 frames the
  // bound is 150, so 149.5 stays and 150 returns to 100.
  double upper = static_cast<double>(end) + 1.0;
  if (frames > 0) upper = std::min(upper, static_cast<double>(frames));
  return (playhead >= start && playhead < upper) ? playhead : start;
}

void CopyLayerInto(Layer* source, Layer* destination, int32_t id) {
  if (!source || !destination || source == destination) return;
  destination->reset_warp_publication();
  destination->clip = source->clip;
  // A copy of the events (or no MIDI data when the source has none) with a reset MIDI playback.
  MidiClip::copy_from_layer(source, destination);
  destination->Id = id;
  destination->name = "Layer_" + std::to_string(id);
  destination->playing = true;
  destination->recording = false;
  // A new phase revision makes playback snapshots taken under the old one stop matching the layer.
  destination->bump_phase_revision();

  destination->OriginalBpm = source->OriginalBpm;
  destination->OriginalBars = source->OriginalBars;
  destination->PlaybackBpm = source->PlaybackBpm;
  destination->PlaybackBars.store(source->PlaybackBars.load());
  destination->TuneSemitones = source->TuneSemitones;
  destination->bump_phase_revision();

  // On a false result the markers are cleared, so the slot does not go on with those of its
  // earlier content.
  if (!destination->set_warp_state(source->WarpEnabled, source->WarpMarkers)) destination->clear_warp_markers();
  destination->loopIndex = -1;
  destination->StartPoint = source->StartPoint;
  destination->EndPoint = source->EndPoint;
  destination->AllowMidiNoteTailsAcrossLoop = source->AllowMidiNoteTailsAcrossLoop;
  destination->MidiTailOverlapMode = std::min<uint8_t>(source->MidiTailOverlapMode, 1);
  // The copy starts at frame 0, whatever playhead the source has.
  destination->seek(0.0f, 0.0f);
  destination->bump_phase_revision();

  destination->Volume = source->Volume;
  destination->Gain = source->Gain;
  destination->set_pan(source->Pan);
  destination->Reverse = source->Reverse;
  destination->PlayMode = source->PlayMode;
  destination->Solo = source->Solo;
  destination->Mute = source->Mute;
  destination->FadeIn = source->FadeIn;
  destination->FadeOut = source->FadeOut;
  destination->FeedbackCounter = source->FeedbackCounter;
  destination->feedbackGain = source->feedbackGain;
  destination->bump_phase_revision();
}

void FitImportedLayerToFirstBar(Track* track, Layer* layer) {
  if (!track || !layer || track->quantizeMode != QuantizeMode::kOneBar || !layer->clip) return;
  const int64_t n = layer->clip->frames;
  if (n <= 1) return;
  const double b = layer->OriginalBars;
  // A region that differs from the whole clip by more than half a frame was cut already and is
  // left as it is.
  const bool wholeClip = std::fabs(layer->StartPoint) <= 0.5f &&
                         std::fabs(static_cast<double>(layer->EndPoint) - static_cast<double>(n - 1)) <= 0.5;
  if (!wholeClip || !std::isfinite(b) || b <= 1.0) return;
  // A clip of 384000 frames and 4 bars gives 96000 frames a bar, so the region becomes 0 to 95999.
  const int64_t d = std::llround(static_cast<double>(n) / b);
  layer->UseSelection = true;
  layer->set_start_point(0.0f);
  layer->set_end_point(static_cast<float>(std::min<int64_t>(std::max<int64_t>(d, 1), n) - 1));
  layer->set_play_start(0.0f);
  layer->reset_playback();
}

bool CellHasUsedLayer(const Scene* cell) {
  if (!cell) return true;
  return std::any_of(cell->layers.begin(), cell->layers.end(), [](const Layer* l) { return l && !l->slotFree; });
}

// A null slot counts as free. A released slot with slotReserved set does not: batch delete sets
// that flag on the slots its undo records point to.
bool CellHasFreeLayerSlot(const Scene* cell) {
  if (!cell) return false;
  return std::any_of(cell->layers.begin(), cell->layers.end(),
                     [](const Layer* l) { return !l || (l->slotFree && !l->slotReserved); });
}

void ApplyTrackReverseToLayers(Track* track, bool value) {
  if (!track) return;
  track->reverse = value;
  for (Scene* cell : track->scenes) {
    if (!cell) continue;
    // Free slots get the flag too, as nothing here tests slotFree.
    for (Layer* layer : cell->layers) {
      if (!layer) continue;
      layer->Reverse = value;
      layer->bump_phase_revision();
    }
  }
}

LayerRegionValues CaptureLayerRegion(const Layer* layer) {
  LayerRegionValues v;
  if (!layer) return v;
  v.start = layer->StartPoint;
  v.end = layer->EndPoint;
  v.playhead = layer->playhead;
  v.playStart = layer->PlayStart;
  v.playbackBars = layer->PlaybackBars.load();
  return v;
}

}  // namespace tw
