// A track's MIDI stage: the block's events from its playing MIDI layers (region, tempo, swing,
// loop wrap, chase and note tails), their order, and their routing to instrument plug-ins and
// the MIDI output, with the note counts that later releases and the MIDI panic rely on.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/audio_config.h"
#include "engine/metro.h"
#include "engine/midi_server.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/tracks/track_process_internal.h"

namespace tw {

namespace {

// Rank for events that share a frame: note-offs go first, then controllers, then note-ons. A
// release and a restart of the same note on one frame must leave the note sounding, and notes
// chased at offset 0 must follow the reset messages queued there. A 0x90 status with velocity 0
// ranks with the note-ons, but the final data2 comparison puts it ahead of a sounding note-on for
// the same channel and key.
int KindRank(uint8_t status) {
  switch (status & 0xF0u) {
    case 0x80: return 0;
    case 0xB0: return 1;
    case 0x90: return 2;
    default: return 3;
  }
}

bool IsNoteOn(uint8_t status, uint8_t velocity) { return (status & 0xF0u) == 0x90 && velocity > 0; }
// MIDI lets a note-on with velocity 0 stand for a note-off, so both forms have to lower the note
// counts.
bool IsNoteOff(uint8_t status, uint8_t velocity) {
  return (status & 0xF0u) == 0x80 || ((status & 0xF0u) == 0x90 && velocity == 0);
}

// Length in beats of one swing cell, whose midpoint is the position that gets delayed. Resolution
// 0 or below gives 1 beat, 1 gives half a beat, and anything higher a quarter.
double SwingGrid(int resolution) {
  if (resolution <= 0) return 1.0;
  return resolution == 1 ? 0.5 : 0.25;
}

// A ratio of 0.5 is straight time, so the small margin above it skips the warp. The length and
// beat checks also protect the divisions in the two functions that rely on this test.
bool SwingApplies(double position, uint32_t length, double loopBeats, double swingRatio) {
  return std::isfinite(position) && position >= 0.0 && length != 0 && loopBeats > 1e-9 && swingRatio > 0.5000001;
}

}  // namespace

void SortBlockMidiEvents(MidiInputEvent* first, MidiInputEvent* last) {
  // std::sort is an introsort (median-of-three, heap sort past the depth limit, insertion
  // sort for short runs); events equal in all keys may change order.
  std::sort(first, last, [](const MidiInputEvent& a, const MidiInputEvent& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    const int ka = KindRank(a.status), kb = KindRank(b.status);
    if (ka != kb) return ka < kb;
    if (a.status != b.status) return a.status < b.status;
    if (a.data1 != b.data1) return a.data1 < b.data1;
    return a.data2 < b.data2;
  });
}

// Moves the middle of each grid cell to the fraction swingRatio and stretches the two halves
// linearly around it. Cell edges stay put, so event order is kept. With length 88200, 4 beats,
// ratio 0.6 and resolution 0, position 11025 is beat 0.5 and becomes beat 0.6, which is 13230. A
// negative position becomes 0, while a non-finite one comes back unchanged, so callers test the
// result.
double SwingPosition(double position, uint32_t length, double loopBeats, double swingRatio, int resolution) {
  if (!SwingApplies(position, length, loopBeats, swingRatio)) {
    return std::isfinite(position) && position < 0.0 ? 0.0 : position;
  }
  const double grid = SwingGrid(resolution);
  const double b = position * loopBeats / length;
  const double k = std::floor(b / grid);
  const double f = std::clamp((b - k * grid) / grid, 0.0, 1.0);
  const double r = std::clamp(swingRatio, 0.5, 0.75);
  const double fs = f <= 0.5 ? r * 2.0 * f : r + (1.0 - r) * (f - 0.5) * 2.0;
  return (fs * grid + k * grid) * length / loopBeats;
}

// Inverse of SwingPosition, used to carry the playhead back to clip time. With the same settings
// 13230 is beat 0.6, at or below the ratio, so u is 0.6 / 1.2 = 0.5 and the result is 11025. Both
// functions must keep the same grid and clamps or the round trip drifts.
double UnswingPosition(double position, uint32_t length, double loopBeats, double swingRatio, int resolution) {
  if (!SwingApplies(position, length, loopBeats, swingRatio)) {
    return std::isfinite(position) && position < 0.0 ? 0.0 : position;
  }
  const double grid = SwingGrid(resolution);
  const double b = position * loopBeats / length;
  const double k = std::floor(b / grid);
  const double f = std::clamp((b - k * grid) / grid, 0.0, 1.0);
  const double r = std::clamp(swingRatio, 0.5, 0.75);
  const double u = f <= r ? f / (2.0 * r) : 0.5 + (f - r) / (2.0 * (1.0 - r));
  return (u * grid + k * grid) * length / loopBeats;
}

namespace {

// One MIDI layer's loop geometry for this block.
struct Geometry {
  uint32_t clipLength = 0;
  int64_t regionStart = 0;
  int64_t regionLength = 0;
  bool partial = false;
  double loopBeats = 4.0;
  double samplesPerBeat = 22050.0;
  int64_t playLength = 0;
  double ratio = 1.0;
  double swingRatio = 0.5;
  int swingResolution = 0;
  int quantizeMode = 0;

  // The play position of clip time t, or -1 when t lies outside the region.
  int64_t map(int64_t t) const {
    // The region is half open: its start maps to 0, and a time at regionStart + regionLength is
    // already outside. Callers treat -1 as an event to skip.
    if (regionLength == 0 || playLength == 0 || t < regionStart || t - regionStart >= regionLength) return -1;
    double x = static_cast<double>(t - regionStart);
    // Only the tempo-following modes scale clip time by the ratio; otherwise x stays the plain
    // distance from the region start. Swing is applied after scaling because its grid is measured
    // over playLength.
    if (quantizeMode >= QuantizeMode::kOneBar && quantizeMode <= QuantizeMode::kRandomLength) {
      double y = std::round(x * ratio);
      if (y < 0.0 || !std::isfinite(y)) y = static_cast<double>(std::min<int64_t>(playLength - 1, t - regionStart));
      x = y;
    }
    const double s = SwingPosition(x, static_cast<uint32_t>(playLength), loopBeats, swingRatio, swingResolution);
    if (std::isfinite(s) && s >= 0.0) x = s;
    // Rounding can push a late event up to playLength. The last window ends just before that
    // position, so the event is held at playLength - 1 to keep it from being missed.
    return std::min<int64_t>(playLength - 1, std::llround(x));
  }
};

double PositiveOr(double v, double fallback) { return std::isfinite(v) && v > 0.0 ? v : fallback; }

// Works out which part of the clip plays, how many beats it spans and how many output frames it
// fills. At 44100 Hz and 120 BPM a beat is 22050 frames, so two bars fill 176400; a region of
// 220500 samples then gets ratio 0.8. It is recomputed every block, so tempo, bar and swing
// changes are picked up by comparison with the layer's loop key.
Geometry ComputeGeometry(const Layer& l, const Track& t, const Song* song, double rate) {
  Geometry g;
  g.quantizeMode = t.quantizeMode;
  g.clipLength = l.midi ? l.midi->lengthSamples : 0;
  g.regionLength = g.clipLength;
  double rangeLength = g.clipLength;
  if (g.clipLength != 0 && l.UseSelection) {
    const LayerSelectionRange r = ComputeLayerSelectionRange(l.StartPoint, l.EndPoint, g.clipLength);
    g.regionStart = std::max<int64_t>(0, std::llround(r.start));
    rangeLength = r.end - r.start;
    // A selection keeps at least one sample, so a non-empty clip does not end up with a zero
    // region length that would divide by zero below.
    g.regionLength = std::max<int64_t>(1, std::llround(rangeLength));
  }
  g.partial = g.regionStart != 0 || g.regionLength < static_cast<int64_t>(g.clipLength);
  // Bars fall back from the playback value to the original value and then to 1, skipping zero,
  // negative and non-finite values. A bar counts as four beats.
  const double bars = PositiveOr(l.PlaybackBars.load(), PositiveOr(l.OriginalBars, 1.0));
  g.loopBeats = std::max(1e-6, bars * 4.0);
  // In these two modes a selection takes its share of the bars: half of a two-bar clip becomes 4
  // beats instead of 8, so it is not stretched to the length of the full clip.
  if ((g.quantizeMode == QuantizeMode::kOneBar || g.quantizeMode == QuantizeMode::kBars) && l.UseSelection && g.clipLength != 0) {
    g.loopBeats = std::max(1e-6, std::max(1.0, rangeLength) / g.clipLength * bars * 4.0);
  }
  const double songTempo = song && song->metro ? PositiveOr(song->metro->tempo.load(), 120.0) : 120.0;
  g.samplesPerBeat = rate * 60.0 / songTempo;
  g.playLength = g.regionLength;
  if (g.quantizeMode != QuantizeMode::kImmediate && g.regionLength != 0) {
    double target = 0.0;
    if (g.quantizeMode == QuantizeMode::kRandomLength) {
      // This mode keeps the region's own length and corrects it for tempo alone. A region of
      // 120000 samples from a 100 BPM layer plays for 100000 frames at 120 BPM. Without a usable
      // layer tempo the length stays as it is.
      const double layerTempo = PositiveOr(l.PlaybackBpm, l.OriginalBpm);
      if (std::isfinite(layerTempo) && layerTempo > 0.0) {
        g.loopBeats = g.regionLength / rate * layerTempo / 60.0;
        target = g.regionLength * layerTempo / songTempo;
      } else {
        g.loopBeats = g.regionLength / rate * songTempo / 60.0;
        target = static_cast<double>(g.regionLength);
      }
    } else {
      target = g.samplesPerBeat * g.loopBeats;
    }
    target = std::round(target);
    // The loop key and the cursor store positions as int32_t, hence the upper bound. A zero or
    // non-finite target leaves playLength at the region length.
    if (std::isfinite(target) && target > 0.0) g.playLength = static_cast<int64_t>(std::clamp(target, 1.0, 2147483646.0));
    const double ratio = static_cast<double>(g.playLength) / static_cast<double>(g.regionLength);
    g.ratio = std::isfinite(ratio) && ratio > 0.0 ? ratio : 1.0;
  }
  if (song) {
    const float sr = song->GlobalMidiSwingRatio.load();
    g.swingRatio = std::isfinite(sr) ? std::clamp(static_cast<double>(sr), 0.5, 0.75) : 0.5;
    g.swingResolution = std::clamp(song->GlobalMidiSwingResolution.load(), 0, 2);
  }
  return g;
}

// Hands the layer its phase within the loop, the region edges as fractions of the clip, and the
// song position in beats. Nothing is published without a metronome or with an empty region.
void PublishMidiSnapshot(Layer& l, const Geometry& g, const Song* song, int64_t p) {
  if (!song || !song->metro || g.regionLength == 0 || g.playLength == 0) return;
  const double phase = static_cast<double>(std::clamp<int64_t>(p, 0, g.playLength)) / static_cast<double>(g.playLength);
  double rs = 0.0, re = 0.0;
  if (g.clipLength > 1) {
    // Fractions run from the first sample to the last, so the divisor is clipLength - 1. For a
    // clip of 1001 samples, a region starting at 250 with length 500 gives 0.25 and 0.749.
    const double denom = std::max(1.0, static_cast<double>(g.clipLength) - 1.0);
    rs = std::clamp(static_cast<double>(g.regionStart) / denom, 0.0, 1.0);
    const double end = static_cast<double>(std::min<int64_t>(g.regionStart + g.regionLength, g.clipLength)) - 1.0;
    re = std::clamp(end / denom, rs, 1.0);
  }
  // The published length is counted in song beats, from the frames the loop really fills, and can
  // therefore differ from g.loopBeats, which is only the fallback here.
  double loopBeats = g.samplesPerBeat > 0.0 && std::isfinite(g.samplesPerBeat)
                         ? static_cast<double>(g.playLength) / g.samplesPerBeat
                         : g.loopBeats;
  loopBeats = std::max(loopBeats, 1e-6);
  const int bar = song->metro->barNumber.load();
  // Bar numbers start at 1, so bar 3 with a fraction of 0.5 gives an anchor of 2 * 4 + 2 = 10
  // beats.
  const double barsBefore = bar < 2 ? 0.0 : static_cast<double>(bar - 1);
  const double anchor = barsBefore * 4.0 + 4.0 * std::clamp(static_cast<double>(song->metro->barFraction.load()), 0.0, 1.0);
  l.publish_midi_playback_snapshot(phase, loopBeats, rs, re, l.PlayMode != 0, l.get_phase_revision(),
                                   song->transportResetSerial.load(), anchor);
}

}  // namespace

// One playing MIDI layer's part of a block: its notes from the head on, with the chase after a
// jump, the tails still in flight and the loop wrap. Block render.
struct Track::MidiLayerPass_ {
  Track& track;
  MidiStage_& st;
  Layer& l;
  LayerMidiNotes& notes;
  const std::vector<MidiEvent>& ev;
  int64_t playLength;
  uint64_t frames;
  int32_t lastOffset;
  // When false, the layer still advances its head, event index and note counts but pushes no
  // events, so a muted layer stays in time with the rest.
  bool emitting;
  bool cutOverlaps = false;

  void clear_pending() {
    for (auto& pn : notes.pendingNotes) pn.active = false;
  }
  void clear_active() {
    for (auto& ch : notes.activeNotes) ch.fill(0);
  }
  void note_off(int ch, int note, int64_t offset) {
    if (emitting) st.push(static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(note), 0, static_cast<uint32_t>(offset));
  }
  void end_layer() {
    clear_pending();
    clear_active();
    l.rewind_midi_playback(false);
    l.set_loop_index(0);
    l.playing = false;
  }
  void play_without_events(const Geometry& g, int64_t head);
  void carry_head(const Geometry& g, int64_t head);
  void chase(const Geometry& g, int64_t p, bool keepCounts);
  void run_tails_in_flight();
  void emit_window(const Geometry& g, int64_t a, int64_t b, int64_t shift);
  void release_active(int64_t w);
  void tails_at_wrap(const Geometry& g, int64_t w, int64_t rest);
  void play_block(const Geometry& g, int64_t p);
};

// Builds the block's event list. Pending resets and releases come first, and a block that carries
// pending releases generates nothing from the layers, so old notes end before new ones start.
void Track::run_midi_generation_(MidiStage_& st, uint64_t frames, const MidiInputEvent*, uint64_t) {
  st.count = 0;
  if (midiResetPending) release_all_midi_(st);
  if (releasePending) emit_pending_releases_(st);
  if (!st.pendingReleasesEmitted && type.load() == TrackType::kMidi && !midiPlayLayers.empty()) {
    double rate = get_sample_rate();
    // The negated comparison also catches NaN, which a plain test for zero or less would let
    // through.
    if (!(rate > 0.0)) rate = audioCfg_ && audioCfg_->getSampleRate() > 0.0 ? audioCfg_->getSampleRate() : 44100.0;
    const int style = monitorStyle.load();
    // Pre-fader listen overrides the mute. The result is passed to the layers instead of skipping
    // them, since their positions must keep moving.
    const bool trackSounding = !(muted.load() && !pfl) && style != MonitorStyle::kInputOnly;
    for (Layer* lp : midiPlayLayers) generate_layer_midi_(st, *lp, frames, rate, trackSounding);
  }
  // Layers append one after another, so the list is ordered within neither the block nor a frame
  // until it is sorted.
  if (st.count >= 2) SortBlockMidiEvents(st.list, st.list + st.count);
}

// Queues a note-off for every key plus controllers 123 and 120 on the 16 channels, at offset 0.
// resetEmitted lets several layers ask for it while the messages are added once.
void Track::release_all_midi_(MidiStage_& st) {
  if (st.resetEmitted) return;
  st.resetEmitted = true;
  midiResetPending = false;
  soundingInputNotes.store(0);
  inputHoldBlocks.store(0);
  // The reset needs 16 * (128 + 2) = 2080 slots. If fewer are left, the events gathered so far are
  // dropped to make room for the whole reset.
  if (kMaxBlockMidiEvents - st.count < 2080) st.count = 0;
  for (int ch = 0; ch < 16; ++ch) {
    for (int note = 0; note < 128; ++note) st.push(static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(note), 0, 0);
    st.push(static_cast<uint8_t>(0xB0 | ch), 123, 0, 0);
    st.push(static_cast<uint8_t>(0xB0 | ch), 120, 0, 0);
  }
}

void Track::emit_pending_releases_(MidiStage_& st) {
  releasePending = false;
  // Note tables are flat, with index channel * 128 + note: entry 300 is channel 2, note 44. A key
  // counted several times gets that many note-offs.
  for (int entry = 0; entry < 2048; ++entry) {
    const uint8_t n = releaseNotes[static_cast<size_t>(entry)];
    for (int k = 0; k < n; ++k) {
      st.push(static_cast<uint8_t>(0x80 | (entry / 128)), static_cast<uint8_t>(entry % 128), 0, 0);
    }
  }
  releaseNotes.fill(0);
  // Keeps the layers out of this block and makes routing send these releases ahead of the live
  // input.
  st.pendingReleasesEmitted = true;
}

void Track::generate_layer_midi_(MidiStage_& st, Layer& l, uint64_t frames, double rate, bool trackSounding) {
  MidiClip* clip = l.midi;
  // A layer without note tables (none were free for it) plays no MIDI, as an audio layer.
  if (!clip || !l.midiNotes) return;
  // Must run before the geometry and the pass take the clip's length and event list. When it
  // returns true, the resync branch below ends this layer's block after the reset, and its notes
  // return through the chase in the next block.
  if (MidiClip::apply_pending(clip)) {
    release_all_midi_(st);
    st.allNotesOffRequested = true;
    l.reset_midi_playback_state();
    l.midiResync = true;
  }
  const Geometry g = ComputeGeometry(l, *this, song, rate);
  const int64_t playLength = g.playLength;
  MidiLayerPass_ pass{*this, st, l, *l.midiNotes, clip->events, playLength, frames,
                      static_cast<int32_t>(frames > 0 ? frames - 1 : 0), trackSounding && !l.Mute};
  const int64_t head = l.playhead > 0.0f ? static_cast<int64_t>(l.playhead) : 0;

  // A resync block sends the reset and moves the head on by the block length, so no time is lost.
  // The cursor at -1 cannot match a real position, which forces a chase next time.
  if (l.midiResync) {
    release_all_midi_(st);
    l.midiResync = false;
    pass.clear_active();
    pass.clear_pending();
    l.playhead = playLength != 0 ? static_cast<float>((head + static_cast<int64_t>(frames)) % playLength) : 0.0f;
    l.midiCursor = -1;
    l.midiNextEvent = 0;
    return;
  }
  if (playLength == 0 || clip->events.empty()) {
    pass.play_without_events(g, head);
    return;
  }

  // The key holds the mapping used by the previous block. Comparing against it is how changes of
  // tempo, bars, region or swing are noticed while the layer plays.
  LayerMidiLoopKey& key = l.midiLoopKey;
  const bool regionChanged = key.regionStart != g.regionStart || key.regionLength != g.regionLength;
  const bool mappingChanged = key.playLength != playLength || regionChanged || std::fabs(g.ratio - key.ratio) > 1e-9 ||
                              std::fabs(g.loopBeats - key.loopBeats) > 1e-9 ||
                              std::fabs(g.swingRatio - key.swingRatio) > 1e-9 || g.swingResolution != key.swingResolution;
  // An untouched key means the layer has not played through a mapping yet, so there are no notes
  // to release and no head to carry over.
  const bool fresh = key.playLength == 0 && key.regionLength == 0 && l.midiCursor < 0 && l.midiNextEvent == 0;
  if (regionChanged && !fresh) {
    release_all_midi_(st);
    st.allNotesOffRequested = true;
  }
  // After a mapping change the old frame position means a different clip time. The head is moved
  // to the same musical place, which has to happen before the key is overwritten because
  // carry_head reads the old mapping from it.
  if (mappingChanged) {
    l.midiCursor = -1;
    if (!fresh && key.playLength > 0) pass.carry_head(g, head);
  }
  key.playLength = static_cast<int32_t>(playLength);
  key.regionStart = static_cast<int32_t>(g.regionStart);
  key.regionLength = static_cast<int32_t>(g.regionLength);
  key.ratio = g.ratio;
  key.loopBeats = g.loopBeats;
  key.swingRatio = g.swingRatio;
  key.swingResolution = g.swingResolution;
  // Read again instead of reusing head, since carry_head may have moved the playhead.
  int64_t p = l.playhead > 0.0f ? static_cast<int64_t>(l.playhead) : 0;
  if (p >= playLength) p %= playLength;
  if (regionChanged && !fresh) {
    pass.clear_active();
    pass.clear_pending();
    l.midiCursor = -1;
    l.midiNextEvent = 0;
  }
  PublishMidiSnapshot(l, g, song, p);

  // play_block leaves the cursor where the next block should begin, so a difference means a jump
  // or a new mapping. If only tempo or swing changed, the counts are kept and no note-ons are sent
  // again, because those notes are still sounding.
  if (p != l.midiCursor) pass.chase(g, p, mappingChanged && !regionChanged);
  // Has to come before play_block: tails stored at this block's wrap already count from the next
  // block's start and would otherwise be shortened twice.
  pass.run_tails_in_flight();
  pass.cutOverlaps = g.partial && l.AllowMidiNoteTailsAcrossLoop && l.MidiTailOverlapMode == 1;
  pass.play_block(g, p);
}

// Keeps time for a layer with no events or no length. A looping layer wraps its head; with
// PlayMode 0 the head is held at playLength, and the layer ends in the block that reaches it.
void Track::MidiLayerPass_::play_without_events(const Geometry& g, int64_t head) {
  int64_t p = head;
  if (playLength != 0 && p >= playLength) p = l.PlayMode != 0 ? p % playLength : playLength;
  l.playhead = static_cast<float>(p);
  PublishMidiSnapshot(l, g, track.song, p);
  if (l.PlayMode == 0 && playLength != 0 && p + static_cast<int64_t>(frames) >= playLength) {
    end_layer();
  } else {
    const int64_t next = playLength != 0 ? (p + static_cast<int64_t>(frames)) % playLength : 0;
    l.playhead = static_cast<float>(next);
    l.midiCursor = static_cast<int32_t>(next);
    l.midiNextEvent = 0;
  }
}

// The caller guarantees a key.playLength above zero, which the modulo needs. With swing off, a
// head of 50000 under ratio 1.25 is clip time 40000, and under a new ratio of 0.8 it lands on
// 32000.
void Track::MidiLayerPass_::carry_head(const Geometry& g, int64_t head) {
  // Carry the head over: back to clip time through the old mapping, forward through the new.
  const LayerMidiLoopKey& key = l.midiLoopKey;
  // Starts from the new geometry and replaces each field for which the key has a usable value.
  Geometry old = g;
  old.playLength = key.playLength;
  old.regionStart = key.regionStart;
  old.regionLength = key.regionLength;
  old.ratio = std::isfinite(key.ratio) && key.ratio > 0.0
                  ? key.ratio
                  : (key.regionLength > 0 ? static_cast<double>(key.playLength) / key.regionLength : 1.0);
  if (std::isfinite(key.loopBeats) && key.loopBeats > 1e-9) old.loopBeats = key.loopBeats;
  if (std::isfinite(key.swingRatio) && key.swingRatio >= 0.0) old.swingRatio = key.swingRatio;
  if (key.swingResolution >= 0) old.swingResolution = std::clamp(key.swingResolution, 0, 2);
  double x = UnswingPosition(static_cast<double>(head % key.playLength), static_cast<uint32_t>(key.playLength),
                             old.loopBeats, old.swingRatio, old.swingResolution);
  if (g.quantizeMode >= QuantizeMode::kOneBar && g.quantizeMode <= QuantizeMode::kRandomLength) x /= old.ratio;
  if (!std::isfinite(x) || x < 0.0) x = 0.0;
  const int64_t clipTime =
      std::min<int64_t>(std::llround(x), std::max<int64_t>(0, key.regionLength - 1)) + key.regionStart;
  const int64_t mapped = g.map(clipTime);
  if (mapped >= 0) {
    l.playhead = static_cast<float>(mapped);
  } else {
    // The old clip time lies outside the new region: an earlier one starts at the beginning, a
    // later one goes to the last frame so that the loop wraps next.
    l.playhead = clipTime < g.regionStart ? 0.0f : static_cast<float>(playLength - 1);
  }
}

// Replays the note-ons and note-offs before p into a fresh table, then restarts what is still
// held. It also finds the index from which emit_window continues, so it must run before that
// whenever the head has jumped.
void Track::MidiLayerPass_::chase(const Geometry& g, int64_t p, bool keepCounts) {
  // Chase: rebuild what should be sounding at p.
  std::array<uint16_t, 2048> counts{};
  std::array<uint8_t, 2048> velocity{};
  size_t i = 0;
  for (; i < ev.size(); ++i) {
    const int64_t q = g.map(ev[i].sampleOffset);
    if (q < 0) continue;
    // Stopping here relies on the events being in time order. Events outside the region are
    // skipped instead, as those ahead of its start come first in the list.
    if (q >= p) break;
    const size_t idx = static_cast<size_t>((ev[i].status & 0x0F) * 128 + (ev[i].data1 & 0x7F));
    if (IsNoteOn(ev[i].status, ev[i].data2)) {
      if (counts[idx] < 65535) ++counts[idx];
      velocity[idx] = ev[i].data2;
    } else if (IsNoteOff(ev[i].status, ev[i].data2) && counts[idx] > 0) {
      if (--counts[idx] == 0) velocity[idx] = 0;
    }
  }
  clear_pending();
  l.midiNextEvent = static_cast<uint32_t>(i);
  if (keepCounts) return;
  for (size_t idx = 0; idx < counts.size(); ++idx) {
    notes.activeNotes[idx / 128][idx % 128] = counts[idx];
    if (!emitting) continue;
    // One note-on for each held count, so that every later note-off of a stacked note finds its
    // partner. The velocity is that of the latest note-on.
    for (int k = 0; k < counts[idx]; ++k) {
      st.push(static_cast<uint8_t>(0x90 | (idx / 128)), static_cast<uint8_t>(idx % 128),
              velocity[idx] ? velocity[idx] : 100, 0);
    }
  }
}

void Track::MidiLayerPass_::run_tails_in_flight() {
  if (!emitting) {
    clear_pending();
    return;
  }
  for (auto& pn : notes.pendingNotes) {
    if (!pn.active) continue;
    // framesLeft counts from the start of the current block. With 700 left and 512 frames, the
    // tail waits with 188 and its note-off goes out at offset 188 of the next block.
    if (pn.framesLeft >= static_cast<int32_t>(frames)) {
      pn.framesLeft -= static_cast<int32_t>(frames);
      continue;
    }
    note_off(pn.channel, pn.note, std::min<int64_t>(lastOffset, pn.framesLeft));
    int32_t& c = notes.activeNotes[pn.channel & 0x0F][pn.note & 0x7F];
    if (c > 0) --c;
    pn.active = false;
  }
}

// Emits events whose play position lies in [a, b), where shift is the block offset of a. With 512
// frames, a head of 88000 and a loop of 88200, the second window starts at shift 200, so an event
// at position 10 goes out at offset 210.
void Track::MidiLayerPass_::emit_window(const Geometry& g, int64_t a, int64_t b, int64_t shift) {
  size_t i = l.midiNextEvent;
  for (; i < ev.size(); ++i) {
    const MidiEvent& e = ev[i];
    const int64_t q = g.map(e.sampleOffset);
    if (q < 0 || q < a) continue;
    if (q >= b) break;
    const int64_t o = std::min<int64_t>(lastOffset, q - a + shift);
    const int ch = e.status & 0x0F;
    const int note = e.data1 & 0x7F;
    int32_t& active = notes.activeNotes[static_cast<size_t>(ch)][static_cast<size_t>(note)];
    // A new note takes over from a tail of the same key. The waiting tail is cancelled first,
    // otherwise its late note-off would cut the new note; the note-offs share the new note's
    // offset and sort ahead of it.
    if (cutOverlaps && IsNoteOn(e.status, e.data2)) {
      for (auto& pn : notes.pendingNotes) {
        if (pn.active && pn.channel == ch && pn.note == note) pn.active = false;
      }
      for (; active > 0; --active) note_off(ch, note, o);
    }
    if (IsNoteOn(e.status, e.data2)) {
      // Counts are updated even when nothing is emitted. A note-off without a counted note leaves
      // the count at zero.
      if (active < 65535) ++active;
    } else if (IsNoteOff(e.status, e.data2) && active != 0) {
      --active;
    }
    if (emitting) st.push(e.status, e.data1, e.data2, static_cast<uint32_t>(o));
  }
  l.midiNextEvent = static_cast<uint32_t>(i);
}

void Track::MidiLayerPass_::release_active(int64_t w) {
  clear_pending();
  for (int ch = 0; ch < 16; ++ch) {
    for (int note = 0; note < 128; ++note) {
      for (int32_t& c = notes.activeNotes[static_cast<size_t>(ch)][static_cast<size_t>(note)]; c > 0; --c) {
        note_off(ch, note, w);
      }
    }
  }
}

// Notes held over the region end ring on into the next pass until their own note-off.
void Track::MidiLayerPass_::tails_at_wrap(const Geometry& g, int64_t w, int64_t rest) {
  // Working copy of the notes still looking for their note-off. Each match uses up one count, so
  // two stacked notes need two separate note-offs, while the real table changes only when a
  // release is sent.
  auto working = notes.activeNotes;
  const int64_t regionEnd = g.regionStart + g.regionLength;
  for (const MidiEvent& e : ev) {
    if (static_cast<int64_t>(e.sampleOffset) < regionEnd || !IsNoteOff(e.status, e.data2)) continue;
    const int ch = e.status & 0x0F;
    const int note = e.data1 & 0x7F;
    if (working[static_cast<size_t>(ch)][static_cast<size_t>(note)] <= 0) continue;
    // Geometry::map returns -1 past the region, so the scaling and swing are repeated here for
    // note-offs beyond its end.
    double rel = static_cast<double>(static_cast<int64_t>(e.sampleOffset) - g.regionStart);
    if (g.quantizeMode >= QuantizeMode::kOneBar && g.quantizeMode <= QuantizeMode::kRandomLength) {
      rel = std::round(rel * g.ratio);
      if (rel < 0.0 || !std::isfinite(rel)) continue;
    }
    const double s = SwingPosition(rel, static_cast<uint32_t>(playLength), g.loopBeats, g.swingRatio, g.swingResolution);
    if (std::isfinite(s) && s >= 0.0) rel = s;
    const int64_t m = std::llround(rel);
    if (m < playLength) continue;
    const int64_t over = m - playLength;
    int32_t& active = notes.activeNotes[static_cast<size_t>(ch)][static_cast<size_t>(note)];
    // over is the distance past the wrap and rest is what the block has left after it. With the
    // wrap at 200 in a 512-frame block, rest is 312: an over of 100 releases at offset 300, and
    // 1000 is stored as a tail with 688 frames left.
    if (over < rest) {
      note_off(ch, note, std::min<int64_t>(lastOffset, w + over));
      if (active > 0) --active;
    } else {
      auto slot = std::find_if(notes.pendingNotes.begin(), notes.pendingNotes.end(),
                               [](const LayerPendingNote& pn) { return !pn.active; });
      if (slot != notes.pendingNotes.end()) {
        *slot = LayerPendingNote{static_cast<int32_t>(over - rest), static_cast<uint8_t>(ch),
                                 static_cast<uint8_t>(note), true};
      } else {
        // With no free slot the tail cannot be remembered, so the note is released at the wrap
        // instead of hanging.
        note_off(ch, note, w);
        if (active > 0) --active;
      }
    }
    --working[static_cast<size_t>(ch)][static_cast<size_t>(note)];
  }
  // Whatever found no note-off past the region end has nothing left to stop it, so it is released
  // at the wrap.
  for (int ch = 0; ch < 16; ++ch) {
    for (int note = 0; note < 128; ++note) {
      int32_t& wc = working[static_cast<size_t>(ch)][static_cast<size_t>(note)];
      int32_t& ac = notes.activeNotes[static_cast<size_t>(ch)][static_cast<size_t>(note)];
      for (; wc > 0 && ac > 0; --wc, --ac) note_off(ch, note, w);
    }
  }
}

// Plays one window, or two when the block crosses the loop end. With PlayMode 0 the layer releases
// its notes at the end and stops there.
void Track::MidiLayerPass_::play_block(const Geometry& g, int64_t p) {
  const int64_t end = p + static_cast<int64_t>(frames);
  if (end < playLength) {
    emit_window(g, p, end, 0);
  } else {
    emit_window(g, p, playLength, 0);
    if (l.PlayMode == 0) {
      release_active(std::min<int64_t>(lastOffset, std::max<int64_t>(0, playLength - p)));
      end_layer();
      return;
    }
    const int64_t rest = end - playLength;
    // Part of a clip can cut a note off from its note-off, so its held notes need handling at the
    // wrap. This precedes the second window, so that the counts still describe just the notes from
    // before the wrap.
    if (g.partial) {
      const int64_t w = std::min<int64_t>(lastOffset, playLength - p);
      if (l.AllowMidiNoteTailsAcrossLoop) {
        tails_at_wrap(g, w, rest);
      } else {
        release_active(w);
      }
    }
    // The second pass searches the event list from its start again; events ahead of the region are
    // skipped by their -1 position.
    l.midiNextEvent = 0;
    emit_window(g, 0, std::min(rest, playLength), playLength - p);
  }
  const int64_t next = (p + static_cast<int64_t>(frames)) % playLength;
  l.playhead = static_cast<float>(next);
  l.midiCursor = static_cast<int32_t>(next);
}

void Track::run_midi_routing_(MidiStage_& st, PluginSnapshot_& plugins, uint64_t frames, const MidiInputEvent* events,
                              uint64_t eventCount) {
  const int trackType = type.load();
  bool anyActiveInstrument = false;
  bool editorOpen = false;
  st.anyInstrument = false;
  for (size_t i = 0; i < plugins.plugin.size(); ++i) {
    IPlugin* p = plugins.plugin[i];
    if (!p || !p->isLoaded() || !p->isInstrument()) continue;
    st.anyInstrument = true;
    if (!plugins.bypassed[i]) anyActiveInstrument = true;
    if (plugins.factory[i] && plugins.factory[i]->editorAttached.load()) editorOpen = true;
  }
  const int mode = midiOutputMode;
  const bool known = mode == 1 || mode == 2 || mode == 3;
  // Mode 1 feeds the plug-ins, 2 the MIDI device and 3 both. Any other value picks the plug-ins if
  // the track has a loaded instrument, even a bypassed one, and the device otherwise.
  st.toPlugins = mode == 1 || mode == 3 || (!known && st.anyInstrument);
  const bool toDevice = mode == 2 || mode == 3 || (!known && !st.anyInstrument);
  if (st.allNotesOffRequested && trackType == TrackType::kMidi) all_notes_off();
  const bool eventsPresent = eventCount != 0 || st.count != 0 || !midiPlayLayers.empty();
  const double rate = audioCfg_ ? audioCfg_->getSampleRate() : 0.0;
  // Number of blocks in about two seconds, at least one: 48000 Hz with 512 frames gives 187.
  // Instruments keep running that long after the last activity so their sound can fade.
  st.holdBlocks = frames == 0 ? 1 : std::max(1, static_cast<int>(2.0 * rate / static_cast<double>(frames)));

  auto forEachInstrument = [&](bool activeOnly, auto fn) {
    for (size_t i = 0; i < plugins.plugin.size(); ++i) {
      IPlugin* p = plugins.plugin[i];
      if (!p || !p->isLoaded() || !p->isInstrument()) continue;
      if (activeOnly && plugins.bypassed[i]) continue;
      fn(p);
    }
  };
  // The flag is taken last among the routing conditions, so a request made while no instrument can
  // receive it stays set for a later block.
  if (trackType == TrackType::kMidi && st.toPlugins && st.anyInstrument && instrumentFlushRequest.exchange(false) &&
      instrumentNoteCount != 0) {
    forEachInstrument(true, [&](IPlugin* p) {
      for (int entry = 0; entry < 2048; ++entry) {
        for (int k = 0; k < instrumentNotes[static_cast<size_t>(entry)]; ++k) p->sendNoteEvent(entry / 128, entry % 128, false, 0.0f, 0);
      }
      for (int ch = 0; ch < 16; ++ch) p->sendControlChange(ch, 123, 0, 0);
    });
    instrumentNotes.fill(0);
    instrumentNoteCount = 0;
    thruNotes.fill(0);
    thruNoteCount = 0;
    instrumentHoldBlocks = st.holdBlocks;
  }
  st.instrumentsRun = st.toPlugins && anyActiveInstrument &&
                      (eventsPresent || instrumentNoteCount != 0 || instrumentHoldBlocks != 0 ||
                       soundingInputNotes.load() != 0 || inputHoldBlocks.load() != 0 || editorOpen);
  // Counts live input notes passed through, so they can be ended if thru is switched off while
  // keys are down. thruNoteCount is the number of keys with a non-zero count.
  if (st.midiThru) {
    for (uint64_t e = 0; e < eventCount; ++e) {
      const MidiInputEvent& in = events[e];
      uint8_t& c = thruNotes[static_cast<size_t>((in.status & 0x0F) * 128 + (in.data1 & 0x7F))];
      if (IsNoteOn(in.status, in.data2)) {
        if (c < 255) {
          if (c == 0) ++thruNoteCount;
          ++c;
        }
      } else if (IsNoteOff(in.status, in.data2) && c > 0) {
        if (--c == 0) --thruNoteCount;
      }
    }
  }
  const bool releaseThru = trackType == TrackType::kMidi && !st.midiThru && thruNoteCount > 0;

  auto sendToInstrument = [&](IPlugin* p, const MidiInputEvent& e) {
    const int ch = e.status & 0x0F;
    const size_t idx = static_cast<size_t>(ch * 128 + (e.data1 & 0x7F));
    const uint8_t kind = e.status & 0xF0;
    if (IsNoteOn(e.status, e.data2)) {
      if (instrumentNotes[idx] < 255) {
        if (instrumentNotes[idx]++ == 0) ++instrumentNoteCount;
      }
      // Velocity is handed over as the raw MIDI value in a float, not scaled to 0..1.
      p->sendNoteEvent(ch, e.data1, true, static_cast<float>(e.data2), static_cast<int>(e.offset));
    } else if (IsNoteOff(e.status, e.data2)) {
      if (instrumentNotes[idx] > 0 && --instrumentNotes[idx] == 0) --instrumentNoteCount;
      p->sendNoteEvent(ch, e.data1, false, static_cast<float>(e.data2), static_cast<int>(e.offset));
    } else if (kind == 0xB0) {
      // All sound off and all notes off end the whole channel, so its counts are cleared to avoid
      // later releases for notes that have already stopped.
      if (e.data1 == 120 || e.data1 == 123) {
        std::fill_n(instrumentNotes.begin() + ch * 128, 128, uint8_t{0});
        int32_t sum = 0;
        for (uint8_t c : instrumentNotes) sum += c;
        instrumentNoteCount = sum;
      }
      p->sendControlChange(ch, e.data1, e.data2, static_cast<int>(e.offset));
    } else {
      // Other messages, such as pitch bend and program change, are not forwarded to plug-ins and
      // do not renew the hold; the device output below does receive them.
      return;
    }
    instrumentHoldBlocks = st.holdBlocks;
  };
  const bool haveThru = st.midiThru && eventCount != 0;
  for (size_t i = 0; i < plugins.plugin.size(); ++i) {
    IPlugin* p = plugins.plugin[i];
    if (!p || plugins.bypassed[i]) continue;
    const bool loadedInstrument = p->isLoaded() && p->isInstrument();
    if (releaseThru && loadedInstrument) {
      for (int entry = 0; entry < 2048; ++entry) {
        for (int k = 0; k < thruNotes[static_cast<size_t>(entry)]; ++k) p->sendNoteEvent(entry / 128, entry % 128, false, 0.0f, 0);
      }
      for (int ch = 0; ch < 16; ++ch) p->sendControlChange(ch, 123, 0, 0);
    }
    if (!st.toPlugins || !loadedInstrument || (st.count == 0 && !haveThru)) continue;
    auto sendThru = [&] {
      if (!haveThru) return;
      for (uint64_t e = 0; e < eventCount; ++e) sendToInstrument(p, events[e]);
    };
    auto sendList = [&] {
      for (int e = 0; e < st.count; ++e) sendToInstrument(p, st.list[static_cast<size_t>(e)]);
    };
    // Pending releases go ahead of live input, so a key pressed in this block is not cut by the
    // release of an older note with the same number.
    if (st.pendingReleasesEmitted) {
      sendList();
      sendThru();
    } else {
      sendThru();
      sendList();
    }
  }
  if (toDevice || releaseThru) {
    MidiServer* server = song ? song->midiServer : nullptr;
    if (server && server->hasOutput() && server->outputTrack.load(std::memory_order_acquire) != 0) {
      if (releaseThru) {
        for (int entry = 0; entry < 2048; ++entry) {
          for (int k = 0; k < thruNotes[static_cast<size_t>(entry)]; ++k) {
            server->queueOutputMessage(static_cast<uint8_t>(0x80 | (entry / 128)), static_cast<uint8_t>(entry % 128), 0, 1);
          }
        }
        for (int ch = 0; ch < 16; ++ch) server->queueOutputMessage(static_cast<uint8_t>(0xB0 | ch), 123, 0, 1);
      }
      if (toDevice) {
        if (st.midiThru) {
          for (uint64_t e = 0; e < eventCount; ++e) server->queueOutputMessage(events[e].status, events[e].data1, events[e].data2, 1);
        }
        // Block offsets are not passed to the server, so the sorted order of the list is what
        // keeps these messages in sequence.
        for (int e = 0; e < st.count; ++e) {
          const MidiInputEvent& m = st.list[static_cast<size_t>(e)];
          server->queueOutputMessage(m.status, m.data1, m.data2, 1);
        }
      }
    }
  }
  // Done last because the plug-in loop and the device output both read thruNotes. Subtracting
  // leaves the notes owed to the layers: 3 counted with 1 from thru leaves 2.
  if (releaseThru) {
    int32_t sum = 0;
    for (size_t i = 0; i < instrumentNotes.size(); ++i) {
      instrumentNotes[i] = static_cast<uint8_t>(std::max(0, instrumentNotes[i] - thruNotes[i]));
      sum += instrumentNotes[i];
    }
    instrumentNoteCount = sum;
    thruNotes.fill(0);
    thruNoteCount = 0;
    instrumentHoldBlocks = st.holdBlocks;
  }
}

// Any event or held note refills the hold; a quiet block takes one off. run_midi_routing_ keeps
// the instruments running until it reaches zero. When the plug-ins are not the target, the counts
// are dropped, as no release will be routed to them.
void Track::finish_midi_hold_(MidiStage_& st, PluginSnapshot_&, uint64_t, bool eventsPresent) {
  if (st.toPlugins && st.anyInstrument) {
    if (eventsPresent || instrumentNoteCount != 0 || soundingInputNotes.load() != 0) {
      instrumentHoldBlocks = st.holdBlocks;
      inputHoldBlocks.store(st.holdBlocks);
    } else {
      if (instrumentHoldBlocks > 0) --instrumentHoldBlocks;
      if (inputHoldBlocks.load() != 0) inputHoldBlocks.fetch_sub(1);
    }
    return;
  }
  if (instrumentNoteCount != 0) instrumentNotes.fill(0);
  instrumentNoteCount = 0;
  instrumentHoldBlocks = 0;
  soundingInputNotes.store(0);
  inputHoldBlocks.store(0);
}

// MIDI panic: the device and the track's instruments get a note-off for every key, with no check
// for bypass. Plug-ins first get one note-off per counted note, so stacked notes end too, and the
// counts may be cleared only after that.
void Track::all_notes_off() {
  if (MidiServer* server = song ? song->midiServer : nullptr) {
    for (int ch = 0; ch < 16; ++ch) {
      for (int note = 0; note < 128; ++note) server->queueOutputMessage(static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(note), 0, 1);
      server->queueOutputMessage(static_cast<uint8_t>(0xB0 | ch), 123, 0, 1);
      server->queueOutputMessage(static_cast<uint8_t>(0xB0 | ch), 120, 0, 1);
    }
  }
  for (PluginFactory* factory : pluginSlots) {
    if (!factory) continue;
    std::shared_ptr<IPlugin> p = factory->getPlugin();
    if (!p || !p->isInstrument()) continue;
    for (int entry = 0; entry < 2048; ++entry) {
      for (int k = 0; k < instrumentNotes[static_cast<size_t>(entry)]; ++k) p->sendNoteEvent(entry / 128, entry % 128, false, 0.0f, 0);
    }
    for (int ch = 0; ch < 16; ++ch) {
      for (int note = 0; note < 128; ++note) p->sendNoteEvent(ch, note, false, 0.0f, 0);
      p->sendControlChange(ch, 123, 0, 0);
      p->sendControlChange(ch, 120, 0, 0);
    }
  }
  clear_note_state_();
}

void Track::count_note_event(uint8_t status, uint8_t, uint8_t data2) {
  if (IsNoteOn(status, data2)) {
    soundingInputNotes.fetch_add(1);
  } else if (IsNoteOff(status, data2)) {
    int32_t cur = soundingInputNotes.load();
    // The count can change between the load and the exchange. A failed exchange reloads cur, so
    // the loop tries again and never takes the count below zero.
    while (cur > 0 && !soundingInputNotes.compare_exchange_weak(cur, cur - 1)) {
    }
  }
  const double rate = audioCfg_ ? audioCfg_->getSampleRate() : 0.0;
  const int fpb = audioCfg_ ? audioCfg_->getFramesPerBuffer() : 0;
  // About two seconds of blocks, as in the routing stage. Without an audio configuration the
  // fallbacks give 1 * 2 / 1 = 2 blocks.
  inputHoldBlocks.store(std::max(1, static_cast<int>(std::max(1.0, rate) * 2.0 / std::max(1, fpb))));
}

void Track::request_instrument_flush() {
  // Only raises a flag; the note-offs are sent by run_midi_routing_, which owns the order of
  // events within a block.
  if (type.load() == TrackType::kMidi) instrumentFlushRequest.store(true);
}

// Stores what must be released, for emit_pending_releases_ to send at the next block. Thru notes
// are left out, as their own key releases or the end of thru will finish them.
void Track::release_held_notes() {
  for (size_t i = 0; i < releaseNotes.size(); ++i) {
    const int held = std::max(0, instrumentNotes[i] - thruNotes[i]);
    // Takes the larger value instead of adding, so two calls before the next block do not double
    // the note-offs.
    releaseNotes[i] = static_cast<uint8_t>(std::max<int>(releaseNotes[i], held));
  }
  releasePending = true;
  instrumentHoldBlocks = 0;
  effectTailBlocks = 0;
  effectTailRequest.store(false);
  // Has to read the input count before the next line zeroes it. Live input notes have no table of
  // keys to release from, so they call for the full reset.
  midiResetPending = soundingInputNotes.load() != 0;
  soundingInputNotes.store(0);
  inputHoldBlocks.store(0);
}

// Forgets the notes without sending anything, so callers must have released them first.
// releaseNotes and releasePending are not touched, and releases already stored still go out.
void Track::clear_note_state_() {
  instrumentNotes.fill(0);
  instrumentNoteCount = 0;
  instrumentHoldBlocks = 0;
  effectTailBlocks = 0;
  effectTailRequest.store(false);
  thruNotes.fill(0);
  thruNoteCount = 0;
  midiResetPending = false;
  soundingInputNotes.store(0);
  inputHoldBlocks.store(0);
}

}  // namespace tw
