/*
 * Holds a layer's construction, its parameter setters and its two playback snapshots. The
 * constructors and attach() all pass through one step that copies the track's values, or the
 * preferences' fades where the track gives none. Setters that move the head or reshape the loop
 * raise phaseRevision. The block render stamps its snapshots with a revision, so
 * take_phase_snapshot_change can tell a snapshot made before such a change from a current one.
 * Snapshots cross threads through sequence-lock cells, and the read side validates them again
 * before reporting them usable.
 */
#include "session/layers/layer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"
#include "bus/ui_event_publishers.h"
#include "dsp/warp/layer_warp_render_publication.h"
#include "session/media/audio_clip.h"
#include "session/media/midi_clip.h"
#include "session/song/session_services.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

// The ready supplies keep layers by the dozen and a busy cell holds hundreds, so a layer that
// plays audio stays small: the MIDI note tables live outside it (see layer_midi_notes.h).
static_assert(sizeof(Layer) < 2048, "a Layer must stay small enough to keep ready by the dozen");

namespace {
// Bounds the retries of a read that keeps colliding with the writer: the reader gives up and
// returns false rather than spin.
constexpr int kSnapshotReadAttempts = 4;

bool InUnit(double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; }
}  // namespace

// Turns an inclusive selection into a half-open range: over 100 frames, 10 to 19 gives [10, 20),
// and an end of -1 gives [10, 100). An end before the start is pulled up to it, so 50 to 20 gives
// [50, 51), and a valid range is never empty.
LayerSelectionRange ComputeLayerSelectionRange(double start, double end, uint32_t frames) {
  LayerSelectionRange r;
  r.frames = frames;
  if (frames == 0) return r;
  const double last = static_cast<double>(frames) - 1.0;
  double s = std::isfinite(start) ? start : 0.0;
  s = std::clamp(s, 0.0, last);
  double e = (std::isfinite(end) && end >= 0.0) ? end : last;
  e = std::clamp(e, s, last);
  r.start = s;
  r.end = std::min(e + 1.0, static_cast<double>(frames));
  r.valid = true;
  return r;
}

// At 44100 Hz, 10 ms gives 441 frames. The frame cap applies after the ms limit: 1000 ms at 48000
// Hz would be 48000 frames and is cut to 44100.
int32_t LayerFadeFramesFromMs(double ms, double maxMs, double sampleRate) {
  if (!std::isfinite(ms)) ms = 0.0;
  if (!std::isfinite(maxMs)) maxMs = 100.0;
  maxMs = std::clamp(maxMs, 0.1, 1000.0);
  const double value = std::min(std::max(ms, 0.0), maxMs);
  const double frames = std::round(value / 1000.0 * sampleRate);
  return static_cast<int32_t>(std::clamp(frames, 0.0, 44100.0));
}

namespace {
const Track& RequireTrack(const Track* track) {
  if (!track) throw std::runtime_error("Invalid track or song pointer in Layer constructor");
  return *track;
}
}  // namespace

// The fades are copied only when the track's flags say its layers take them. Otherwise they stay
// at -1, which take_track_defaults_ reads as "use the preferences". A track without a song counts
// as having global time-stretch off.
LayerTrackDefaults LayerTrackDefaultsOf(const Track& track) {
  LayerTrackDefaults defaults;
  defaults.reverseSyncMode = track.reverseSyncMode;
  defaults.feedback = track.feedback;
  defaults.globalTimeStretch = track.song && track.song->globalTimeStretchEnabled.load();
  if (track.layersTakeFadeIn) defaults.fadeIn = track.fadeIn;
  if (track.layersTakeFadeOut) defaults.fadeOut = track.fadeOut;
  return defaults;
}

// RequireTrack runs while the argument is being evaluated, so a null track throws before
// LayerTrackDefaultsOf can dereference it.
Layer::Layer(Track* trackIn, Scene* sceneIn) : Layer(trackIn, sceneIn, LayerTrackDefaultsOf(RequireTrack(trackIn))) {}

// Layer() has completed by the time the body runs, so a throw for a null track still runs the
// destructor, which must cope with a layer that has no track or material.
Layer::Layer(Track* trackIn, Scene* sceneIn, const LayerTrackDefaults& defaults) : Layer() {
  RequireTrack(trackIn);
  track = trackIn;
  scene = sceneIn;
  take_track_defaults_(defaults);
}

Layer::Layer() {
  warpPublication = std::make_shared<warp::LayerWarpRenderPublication>();
  Gain = 1.0f;
  Volume = 0.7f;
  // No clip is set yet, so seek skips the selection clamp and puts the head at 0.
  seek(0.0f, 0.0f);
  set_pan(0.5f);
  panGainLeft = 1.0f;
  panGainRight = 1.0f;
  PlayMode = 1;
  bump_phase_revision();
  OriginalBpm = 120.0;
  bump_phase_revision();
  playing = false;
  Reverse = false;
  bump_phase_revision();
  Solo = false;
  Mute = false;
  FeedbackCounter = 0.0f;
  slotFree = false;
  loopIndex = -1;
  OriginalBars = 0.0;
  bump_phase_revision();
  // The default name is "Layer_" followed by the id, as every other path names layers.
  name = "Layer_" + std::to_string(Id);
  StartPoint = 0.0f;
  EndPoint = -1.0f;
}

void Layer::attach(Track* trackIn, Scene* sceneIn) {
  track = trackIn;
  scene = sceneIn;
  take_track_defaults_(trackIn ? LayerTrackDefaultsOf(*trackIn) : LayerTrackDefaults{});
}

void Layer::take_track_defaults_(const LayerTrackDefaults& defaults) {
  // Any mode other than 1 is stored as 0.
  ReverseSyncMode.store(defaults.reverseSyncMode == 1 ? 1 : 0);
  feedbackGain = defaults.feedback;
  // The fades of the preferences as they are when the layer takes its slot: a ready layer is made
  // long before, and the worker that makes it reads no preferences (it may run on while the
  // process ends).
  if (defaults.fadeIn < 0 || defaults.fadeOut < 0) {
    // One missing fade is enough to compute both from the preferences; the track's own value then
    // overwrites its half below. With a track fadeIn of 0 and fadeOut of -1, the layer gets no
    // fade-in and the preferences' fade-out.
    const std::shared_ptr<const SongSettings> prefs = SharedPreferencesSnapshot();
    const double rate = EngineSampleRateOr44100();
    FadeIn = LayerFadeFramesFromMs(prefs->layerFadeInMs, prefs->layerFadeMsMax, rate);
    FadeOut = LayerFadeFramesFromMs(prefs->layerFadeOutMs, prefs->layerFadeMsMax, rate);
  }
  // Zero is a real value here, meaning no fade; only a negative one stands for "not given".
  if (defaults.fadeIn >= 0) FadeIn = defaults.fadeIn;
  if (defaults.fadeOut >= 0) FadeOut = defaults.fadeOut;
  set_global_time_stretch(defaults.globalTimeStretch);
}

Layer::~Layer() {
  if (warpPublication) warpPublication->deactivate();
  // A layer freed mid-capture must not leave the process-wide capture count raised, nor keep
  // its take's space from the worker that releases it.
  if (recordingAudio.load() || takeSpace != nullptr) end_audio_capture();
  if (recordingMidi.load() || midiTakeKit != nullptr) end_midi_capture();
  set_midi_clip(nullptr);
}

// A snapshot rendered under an older revision no longer matches after this, so
// take_phase_snapshot_change refuses it until the render publishes again.
void Layer::bump_phase_revision() { phaseRevision.fetch_add(1, std::memory_order_seq_cst); }

uint64_t Layer::get_phase_revision() const { return phaseRevision.load(); }

LayerSelectionRange Layer::selection_range() const {
  // A clip without frames gives the default range, whose valid flag is false; callers must test it
  // before using the bounds.
  if (!clip || clip->frames <= 0) return LayerSelectionRange{};
  const uint32_t n = static_cast<uint32_t>(clip->frames);
  if (!UseSelection) return LayerSelectionRange{0.0, static_cast<double>(n), n, true};
  return ComputeLayerSelectionRange(StartPoint, EndPoint, n);
}

// The position is the sum of both arguments, and a non-finite sum becomes 0. With a clip, a
// position of 0 or more is held to the selection: for [100, 200), seek(20, 30) lands on 100 and
// seek(150, 100) on 200. A negative position is kept as it is.
void Layer::seek(float a, float b) {
  float pos = a + b;
  if (!std::isfinite(pos)) pos = 0.0f;
  bump_phase_revision();
  warpFollowValid = false;
  if (pos >= 0.0f && clip) {
    const LayerSelectionRange r = selection_range();
    if (!r.valid || r.start >= r.end) {
      pos = 0.0f;
    } else {
      pos = static_cast<float>(std::clamp(static_cast<double>(pos), r.start, r.end));
    }
  }
  playhead = pos;
}

// Unclamped, the frame is stored as given, even outside the clip. Clamped, a frame outside the
// clip becomes 0 and seek then moves it into the selection: frame 5000 of a 1000-frame clip whose
// selection starts at 100 ends at 100.
void Layer::set_playhead(int frame, bool clamp) {
  if (!clamp) {
    playhead = static_cast<float>(frame);
  } else {
    if (!clip || clip->frames <= 0 || frame < 0 || frame >= clip->frames) frame = 0;
    seek(static_cast<float>(frame), 0.0f);
  }
  // The head may have jumped in either branch, so the stretcher is asked to resync in both.
  stretcher.requestResync();
}

void Layer::set_pan(float p) {
  Pan = p;
  if (!std::isfinite(p)) return;
  if (p > 0.5f) {
    panGainLeft = 2.0f * (1.0f - p);
    panGainRight = 1.0f;
  } else if (p < 0.5f) {
    panGainLeft = 1.0f;
    panGainRight = 2.0f * p;
  } else {
    panGainLeft = 1.0f;
    panGainRight = 1.0f;
  }
}

void Layer::randomize_pan() {
  // RandomUnitFloat lies strictly inside (0, 1), which is within the [0, 1) asked for.
  set_pan(RandomUnitFloat() * 0.9f + 0.05f);
}

// An index above the bar count becomes -1: with 4 playback bars, 4 is kept and 5 gives -1.
void Layer::set_loop_index(int i) { loopIndex = PlaybackBars.load() < i ? -1 : i; }

void Layer::set_start_point(float x) {
  // The order of the arguments matters: std::max returns its first one when the comparison with
  // NaN fails, so NaN is stored as 0. No upper limit is applied here; selection_range clamps the
  // start to the clip when it is read.
  StartPoint = std::max(0.0f, x);
  bump_phase_revision();
}

// The end is an inclusive frame, so 1000 in a 1000-frame clip is stored as 999. Negative values
// pass through, since they select up to the last frame.
void Layer::set_end_point(float x) {
  if (clip && clip->frames > 0 && x >= static_cast<float>(clip->frames)) {
    x = static_cast<float>(clip->frames - 1);
  }
  EndPoint = x;
  bump_phase_revision();
}

void Layer::set_play_start(float x) {
  x = std::max(0.0f, x);
  if (clip && clip->frames > 0) x = std::min(x, static_cast<float>(clip->frames - 1));
  PlayStart = x;
  bump_phase_revision();
}

// Mode 2 means the play start lies outside the selection, 0 that it lies inside or that there is
// no valid range. For [100, 200) the inside runs from 100 to 199, as the range's end is exclusive.
void Layer::refresh_start_mode() {
  uint8_t mode = 0;
  const LayerSelectionRange r = selection_range();
  if (clip && r.valid) {
    const double ps = std::clamp(static_cast<double>(PlayStart), 0.0, static_cast<double>(r.frames) - 1.0);
    mode = (ps < r.start || ps > r.end - 1.0) ? 2 : 0;
  }
  // The exchange yields the previous mode, so the revision rises only on a real change and
  // repeated calls do not make current snapshots stale.
  if (StartMode.exchange(mode) != mode) bump_phase_revision();
}

void Layer::set_original_bars(double x) {
  OriginalBars = x;
  bump_phase_revision();
}

// A single exchange returns the old value and stores the new one, so a concurrent reader sees one
// or the other.
double Layer::set_playback_bars(double x) {
  const double old = PlaybackBars.exchange(x);
  bump_phase_revision();
  return old;
}

double Layer::double_original_bpm() {
  OriginalBpm *= 2.0;
  bump_phase_revision();
  return OriginalBpm;
}

double Layer::halve_original_bpm() {
  OriginalBpm *= 0.5;
  bump_phase_revision();
  return OriginalBpm;
}

double Layer::set_tune_semitones(double x) {
  if (!std::isfinite(x)) x = 0.0;
  x = std::clamp(x, -24.0, 24.0);
  x = std::round(x * 100.0) / 100.0;
  if (std::fabs(x - TuneSemitones) > 1e-12) {
    TuneSemitones = x;
    request_warp_render();
  }
  return TuneSemitones;
}

void Layer::set_waveform_zoom_x(double x) {
  if (!std::isfinite(x)) x = 1.0;
  WaveformZoomX = std::clamp(x, 1.0, 128.0);
}

void Layer::set_waveform_view_center(double x) {
  if (!std::isfinite(x)) x = 0.5;
  WaveformViewCenter = std::clamp(x, 0.0, 16.0);
}

bool Layer::is_recording_audio() const { return recordingAudio.load(); }
bool Layer::is_recording_midi() const { return recordingMidi.load(); }

// Values are stored unchecked; read_audio_playback_snapshot judges them. They go out as one struct
// so that a reader never combines fields of two blocks.
void Layer::publish_audio_playback_snapshot(double phase01, double headNormalized, double loopBeats,
                                            double rangeStart01, double rangeEnd01,
                                            double warpTargetPhase01, double warpTargetLoopBeats,
                                            bool warpTargetValid, uint64_t warpGeneration,
                                            double anchorBeat, uint64_t transportEpoch,
                                            uint64_t revision) {
  LayerPlaybackSnapshot s;
  s.phase01 = phase01;
  s.headNormalized = headNormalized;
  s.loopBeats = loopBeats;
  s.rangeStart01 = rangeStart01;
  s.rangeEnd01 = rangeEnd01;
  s.warpTargetPhase01 = warpTargetPhase01;
  s.warpTargetLoopBeats = warpTargetLoopBeats;
  s.warpTargetValid = warpTargetValid;
  s.warpGeneration = warpGeneration;
  s.anchorBeat = anchorBeat;
  s.transportEpoch = transportEpoch;
  s.phaseRevision = revision;
  audioSnapshot.write(s);
}

bool Layer::read_audio_playback_snapshot(LayerPlaybackSnapshot& out) const {
  LayerPlaybackSnapshot s;
  if (!audioSnapshot.read(s, kSnapshotReadAttempts, &s.sequence)) {
    out = LayerPlaybackSnapshot{};
    return false;
  }
  // The default epoch of 0 fails this test, so a cell that was never published reads as invalid.
  // The fields are still handed out on a false result, for callers that want to look at them.
  const bool valid = std::isfinite(s.phase01) && s.phase01 >= 0.0 && std::isfinite(s.loopBeats) &&
                     s.loopBeats > 0.0 && s.rangeStart01 >= 0.0 && s.rangeStart01 <= s.rangeEnd01 &&
                     s.rangeEnd01 <= 1.0 && s.transportEpoch != 0 && std::isfinite(s.anchorBeat) &&
                     s.anchorBeat >= 0.0;
  // An unusable warp target clears its own flag without failing the whole snapshot. The generation
  // is zeroed only when the writer had flagged no target.
  const bool stored = s.warpTargetValid;
  s.warpTargetValid = stored && InUnit(s.warpTargetPhase01) && std::isfinite(s.warpTargetLoopBeats) &&
                      s.warpTargetLoopBeats > 0.0;
  if (!stored) s.warpGeneration = 0;
  out = s;
  return valid;
}

void Layer::publish_midi_playback_snapshot(double phase01, double loopBeats, double rangeStart01,
                                           double rangeEnd01, bool loopEnabled, uint64_t revision,
                                           uint64_t transportEpoch, double anchorBeat) {
  // A bad value or a zero epoch publishes nothing, so readers keep seeing the previous snapshot.
  if (!std::isfinite(loopBeats) || loopBeats <= 0.0 || !std::isfinite(phase01) ||
      !std::isfinite(rangeStart01) || !std::isfinite(rangeEnd01) || !std::isfinite(anchorBeat) ||
      transportEpoch == 0)
    return;
  LayerMidiPlaybackSnapshot s;
  s.phase01 = std::clamp(phase01, 0.0, 1.0);
  s.loopBeats = loopBeats;
  s.rangeStart01 = std::clamp(rangeStart01, 0.0, 1.0);
  // The lower bound is the start already clamped, which keeps the clamp's bounds in order and
  // turns a reversed range into an empty one: 0.6 to 0.4 becomes 0.6 to 0.6.
  s.rangeEnd01 = std::clamp(rangeEnd01, s.rangeStart01, 1.0);
  s.anchorBeat = anchorBeat;
  s.transportEpoch = transportEpoch;
  s.phaseRevision = revision;
  s.loopEnabled = loopEnabled;
  midiSnapshot.write(s);
}

bool Layer::read_midi_playback_snapshot(LayerMidiPlaybackSnapshot& out) const {
  LayerMidiPlaybackSnapshot s;
  if (!midiSnapshot.read(s, kSnapshotReadAttempts, &s.sequence)) {
    out = LayerMidiPlaybackSnapshot{};
    return false;
  }
  const bool valid = InUnit(s.phase01) && std::isfinite(s.loopBeats) && s.loopBeats > 0.0 &&
                     s.rangeStart01 >= 0.0 && s.rangeStart01 <= s.rangeEnd01 && s.rangeEnd01 <= 1.0 &&
                     s.transportEpoch != 0 && std::isfinite(s.anchorBeat) && s.anchorBeat >= 0.0;
  out = s;
  return valid;
}

bool Layer::take_phase_snapshot_change(uint64_t transportEpoch) {
  LayerPlaybackSnapshot s;
  if (!read_audio_playback_snapshot(s)) return false;
  // A snapshot from another transport run, or from before the latest parameter change, is refused
  // without touching the last-taken values, so its change can still be reported once a current one
  // arrives.
  if (s.transportEpoch != transportEpoch || s.phaseRevision != phaseRevision.load()) return false;
  // 0 is no usable warp target, 1 a target with a known head position, 2 a target whose head is
  // negative.
  const uint8_t warpState = !s.warpTargetValid ? 0 : (s.headNormalized >= 0.0 ? 1 : 2);
  const uint64_t generation = s.warpTargetValid ? s.warpGeneration : 0;
  // lastTakenWarpState starts at 255, which matches none of the three states, so the first current
  // snapshot counts as a change.
  if (s.transportEpoch == lastTakenEpoch && warpState == lastTakenWarpState &&
      generation == lastTakenWarpGeneration)
    return false;
  lastTakenEpoch = s.transportEpoch;
  lastTakenWarpState = warpState;
  lastTakenWarpGeneration = generation;
  return true;
}

void PostTrackStateRefresh(int trackId) {
  const int32_t id = trackId;
  PostTrackStateRefreshById(&id);
}

}  // namespace tw
