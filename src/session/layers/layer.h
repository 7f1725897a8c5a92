#pragma once
// One piece of material in a cell: an AudioClip of the pool or a MidiClip, with the values that
// play it as a loop locked to the session tempo, and the lock-free playback snapshots through
// which the block render publishes where it is playing. A cell's slot gets its layer when it first
// holds material, and keeps it for reuse; the core thread changes layers and renders them.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "queue/relaxed_atomic.h"
#include "queue/seq_lock_cell.h"
#include "dsp/warp/real_time_stretcher.h"
#include "dsp/warp/warp_marker.h"
#include "session/layers/layer_midi_notes.h"
#include "session/layers/layer_record_chunks.h"

namespace tw {

class TakeSpace;
struct TakeFinish;

namespace warp {
class LayerWarpRenderPublication;
struct LayerWarpPublishedRender;
}

class AudioClip;
class Metro;
class MidiClip;
struct MidiTakeKit;
class Scene;
class Track;

// The play region of a layer: [start, end) in clip frames, valid when the clip has frames.
struct LayerSelectionRange {
  double start = 0.0;
  double end = 0.0;
  uint32_t frames = 0;
  bool valid = false;
};

// [first, last + 1) of a selection [start, end] over `frames` frames (a negative or non-finite
// end means the last frame); [0, 0) for 0 frames. Any thread.
LayerSelectionRange ComputeLayerSelectionRange(double start, double end, uint32_t frames);

// Fade length in frames for a preference in ms: min(max(ms, 0), max ms clamped to [0.1, 1000];
// non-finite max counts as 100) / 1000 x rate, rounded half away from zero, within 0..44100.
int32_t LayerFadeFramesFromMs(double ms, double maxMs, double sampleRate);

// The audio playback snapshot the block render publishes; `sequence` is the publication's
// counter, filled in by the reader.
struct LayerPlaybackSnapshot {
  uint64_t sequence = 0;
  double phase01 = -1.0;
  double headNormalized = -1.0;
  double loopBeats = -1.0;
  double rangeStart01 = 0.0;
  double rangeEnd01 = 1.0;
  double warpTargetPhase01 = -1.0;
  double warpTargetLoopBeats = -1.0;
  bool warpTargetValid = false;
  uint64_t warpGeneration = 0;
  double anchorBeat = -1.0;
  uint64_t transportEpoch = 0;
  uint64_t phaseRevision = 0;
};

// The MIDI playback snapshot, the same way.
struct LayerMidiPlaybackSnapshot {
  uint64_t sequence = 0;
  double phase01 = -1.0;
  double loopBeats = -1.0;
  double rangeStart01 = 0.0;
  double rangeEnd01 = 1.0;
  double anchorBeat = -1.0;
  uint64_t transportEpoch = 0;
  uint64_t phaseRevision = 0;
  bool loopEnabled = true;
};

// What a new layer takes from its track (and the track's song): read from the track as the layer
// is built, or beforehand, under the song's structure lock, by a builder that makes layers outside
// it for a track that may be gone by then.
struct LayerTrackDefaults {
  int32_t reverseSyncMode = 0;
  float feedback = 1.0f;
  bool globalTimeStretch = false;
  // The track's fades in frames once set_fade_in / set_fade_out gave them to its layers; -1: the
  // preferences' fades.
  int32_t fadeIn = -1;
  int32_t fadeOut = -1;
};

// The values of `track` as they are now. The caller keeps the track alive (the structure lock, or
// the thread that owns it).
LayerTrackDefaults LayerTrackDefaultsOf(const Track& track);

// The loop geometry the MIDI cursor was computed for.
struct LayerMidiLoopKey {
  int32_t playLength = 0;
  int32_t regionStart = 0;
  int32_t regionLength = 0;
  double ratio = -1.0;
  double loopBeats = -1.0;
  double swingRatio = -1.0;
  int32_t swingResolution = -1;
};

class Layer {
 public:
  static constexpr size_t kMaxWarpMarkers = 8192;

  // A blank layer made ahead for a slot not chosen yet (see ReadyLayers): its defaults and its
  // warp publication; no track, cell or fades until attach() gives them. Reads no preferences.
  // Any thread.
  Layer();
  // Builds a layer with its defaults and its warp publication. Throws std::runtime_error
  // "Invalid track or song pointer in Layer constructor" for a null track. Core thread.
  Layer(Track* track, Scene* scene);
  // The same with the track's values given: the track is only named (kept as `track`), never
  // read. Throws as above for a null track. Any thread, for a layer no other thread sees yet.
  Layer(Track* track, Scene* scene, const LayerTrackDefaults& defaults);
  // Marks the warp publication inactive, releases the MIDI data and gives the note tables back.
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  // Names the track and cell of a layer made by Layer() and takes the track's values, as the
  // constructors that name a track do. Never allocates or waits. The thread that links the layer
  // into `scene` (the core thread), before it does.
  void attach(Track* track, Scene* scene);

  // Parameters (core thread). See each definition for the clamps; "bumps" = phaseRevision + 1.
  void seek(float a, float b);
  void set_playhead(int frame, bool clamp);
  void set_pan(float p);
  void randomize_pan();
  void set_loop_index(int i);
  void set_start_point(float x);
  void set_end_point(float x);
  void set_play_start(float x);
  void refresh_start_mode();
  void set_original_bars(double x);
  double set_playback_bars(double x);  // returns the old value
  double double_original_bpm();
  double halve_original_bpm();
  double set_tune_semitones(double x);  // returns the stored value
  void set_waveform_zoom_x(double x);
  void set_waveform_view_center(double x);
  LayerSelectionRange selection_range() const;

  // Tempo, bars, time-stretch and the warp hand-off (core thread).
  void calculate_bpm_and_bars_length();
  void set_time_stretch_enabled(bool on);
  void set_global_time_stretch(bool on);
  // Validates and takes over the markers; false (nothing changed) for an invalid list.
  bool set_warp_state(bool enabled, std::vector<WarpMarker> markers);
  void clear_warp_markers();
  uint64_t request_warp_render();  // the new requested generation, 0 without publication
  void reset_warp_publication();
  void refresh_warp_source();
  std::shared_ptr<warp::LayerWarpRenderPublication> get_warp_publication() const;

  void bump_phase_revision();
  uint64_t get_phase_revision() const;

  // MIDI material (core thread, outside the block render unless stated).
  // Gives the layer `clip` (owned from now on; the previous clip is deleted, by the reclaimer when
  // this is the core thread) and, on a MIDI track, cleared note tables (TakeLayerMidiNotes: ready
  // ones on the core thread). null drops the clip and gives the tables back. False when the layer needs tables and memory ran out: it
  // keeps the clip but plays as an audio layer does, with a log line.
  bool set_midi_clip(MidiClip* clip);
  // Takes note tables for a layer that holds a MIDI clip on a MIDI track and has none yet; true
  // when the layer has what it needs. False with a log line when memory ran out.
  bool take_midi_notes();

  // MIDI playback state (core thread; the block render too). Without note tables only the
  // cursor and loop key are reset.
  void reset_midi_playback_state();
  void rewind_midi_playback(bool resync);
  void normalize_midi_events();

  // Recording flags; the takes themselves are driven by the track. A MIDI take captures through
  // the chunk queues of `midiTake` (taken over, then freed off the core thread with what the layer
  // held before; null: a kit is taken from the supply). Core thread.
  void start_recording(MidiTakeKit* midiTake = nullptr);
  bool is_recording_audio() const;
  bool is_recording_midi() const;

  // Snapshots. Writers: the layer's block render only (core thread). Readers: any thread; never
  // block, at most 4 attempts, then the construction values and false.
  void publish_audio_playback_snapshot(double phase01, double headNormalized, double loopBeats,
                                       double rangeStart01, double rangeEnd01,
                                       double warpTargetPhase01, double warpTargetLoopBeats,
                                       bool warpTargetValid, uint64_t warpGeneration,
                                       double anchorBeat, uint64_t transportEpoch,
                                       uint64_t phaseRevision);
  bool read_audio_playback_snapshot(LayerPlaybackSnapshot& out) const;
  void publish_midi_playback_snapshot(double phase01, double loopBeats, double rangeStart01,
                                      double rangeEnd01, bool loopEnabled, uint64_t phaseRevision,
                                      uint64_t transportEpoch, double anchorBeat);
  bool read_midi_playback_snapshot(LayerMidiPlaybackSnapshot& out) const;
  // True when the audio snapshot is valid for this epoch and the current phaseRevision and its
  // (epoch, warp state, warp generation) changed since the last true result. Core thread.
  bool take_phase_snapshot_change(uint64_t transportEpoch);

  // The next layer of the list a layer waits in before a slot takes it (ReadyLayers::provide);
  // null once taken.
  Layer* readyNext = nullptr;

  // Owners and material. The track is never null; clip belongs to the Song's pool; midi is owned
  // and set through set_midi_clip.
  Track* track = nullptr;
  Scene* scene = nullptr;
  AudioClip* clip = nullptr;
  MidiClip* midi = nullptr;

  RelaxedAtomic<int32_t> Id{0};  // core thread writes; the UI thread's state builders read
  std::string name;
  // The slot flags: the core thread writes them; the UI thread and the snapshot builders read.
  RelaxedAtomic<bool> playing{false};
  RelaxedAtomic<bool> recording{false};
  RelaxedAtomic<bool> slotFree{false};
  bool slotReserved = false;
  bool Reverse = false;
  std::atomic<int32_t> ReverseSyncMode{0};
  bool Solo = false;
  bool Mute = false;
  int32_t PlayMode = 1;
  int32_t loopIndex = -1;

  float Volume = 0.7f;
  float Pan = 0.5f;
  float panGainLeft = 1.0f;
  float panGainRight = 1.0f;
  float Gain = 1.0f;
  float FeedbackCounter = 0.0f;
  float feedbackGain = 1.0f;

  float StartPoint = 0.0f;
  float EndPoint = -1.0f;
  bool UseSelection = true;
  float PlayStart = 0.0f;
  std::atomic<uint8_t> StartMode{0};  // compared and exchanged by the render
  float playhead = 0.0f;
  int32_t FadeIn = 0;
  int32_t FadeOut = 0;

  double OriginalBpm = 120.0;
  double OriginalBars = 0.0;
  double PlaybackBpm = 120.0;
  std::atomic<double> PlaybackBars{1.0};  // grown by the bar trigger while the render reads it
  bool TimeStretchEnabled = false;
  bool globalTimeStretch = false;
  double TuneSemitones = 0.0;
  bool WarpEnabled = false;
  std::vector<WarpMarker> WarpMarkers;
  std::shared_ptr<warp::LayerWarpRenderPublication> warpPublication;
  std::atomic<uint64_t> warpSourceGeneration{1};  // read by the warp worker
  bool warpFollowValid = false;

  double WaveformZoomX = 1.0;
  double WaveformViewCenter = 0.5;

  bool AllowMidiNoteTailsAcrossLoop = false;
  uint8_t MidiTailOverlapMode = 0;
  uint32_t midiNextEvent = 0;
  int32_t midiCursor = -1;
  LayerMidiLoopKey midiLoopKey;
  // The note tables of a MIDI layer on a MIDI track, its own (see set_midi_clip); null for every
  // other layer, which plays no MIDI.
  LayerMidiNotes* midiNotes = nullptr;
  bool midiResync = false;

  std::atomic<bool> recordingAudio{false};
  std::atomic<bool> recordingMidi{false};

  // The real-time stretcher: the time-stretch switches start or clear it, the block render runs
  // and reads it (core thread).
  RealTimeStretcher stretcher;

  // Incremented (seq_cst) by every change of sound or head position; read by any thread.
  std::atomic<uint64_t> phaseRevision{1};
  uint64_t lastTakenEpoch = 0;
  uint8_t lastTakenWarpState = 255;
  uint64_t lastTakenWarpGeneration = 0;

  // Written by the layer's block render only, read by any thread.
  SeqLockCell<LayerPlaybackSnapshot> audioSnapshot;
  SeqLockCell<LayerMidiPlaybackSnapshot> midiSnapshot;

  // Audio playback render and recording capture.
  // Block render (core thread, inside the engine block): prepare once per block, then one frame
  // per call; never allocates, locks or waits.
  void prepare_block(uint64_t blockSerial, bool playing);
  float render_frame(float& left, float& right);  // returns (left + right) x 0.5
  // Renders `frames` frames as render_frame does and adds them to the block buffers:
  // out0[i] += left * gain * panLeft, out1[i] += panRight * (mono ? left : right) * gain.
  // out1 may equal out0.
  void mix_block(float* out0, float* out1, uint64_t frames, float gain, float panLeft, float panRight, bool mono);
  // Samples of the clip, `count` floats from `begin`.
  struct SampleSpan {
    const float* begin = nullptr;
    size_t count = 0;
  };
  // The samples the next block of `frames` frames will read, as hints for the cache: the run
  // from the playhead on and, when a looping layer's block runs past its region's end, the run
  // from the region's start. Writes 0 (the layer does not play), 1 or 2 spans, each inside the
  // clip's samples, and returns how many. Block render only.
  int next_block_spans(uint64_t frames, SampleSpan (&spans)[2]) const;
  void reset_position();
  void stop_playback();
  void reset_playback();
  int advance_loop_index();
  void set_playhead_in_region(float x);
  // Runs the stretcher over this block's clip region until `frames` frames are ready (block
  // render).
  void run_stretcher(uint32_t frames);

  // Recording. Start and stop: core thread (commands or the bar pass). Capture: block render.
  // Service: core thread between engine blocks. See layer_recording.cpp.
  void stop_recording();
  // Copies the block's input into the take's capture ring (channel k from inputs[channelMap[k]])
  // and returns the frames taken: fewer when the take's worker fell a whole ring behind. Block
  // render; never allocates or waits.
  uint64_t capture_input(const float* const* inputs, const int* channelMap, int mapCount,
                         int inputChannelCount, uint64_t frames);
  bool capture_midi_event(const MidiEvent& event);
  // Keeps a MIDI take's supply of empty chunks and collects its full ones; an audio take needs
  // nothing here (its worker drains its ring). Core thread between engine blocks.
  void service_record_pools();
  // Starts capture into a take space (take_space.h) with `channels` channels per frame; false
  // when the system grants no memory for one.
  bool begin_audio_capture(int channels);
  // Starts MIDI capture with the queues and chunks of `kit` (swapped in: the kit is left with
  // what the layer held, and the layer keeps it until the take ends); false without a kit, which
  // the caller then still owns.
  bool begin_midi_capture(MidiTakeKit* kit);
  void end_audio_capture();
  // Ends MIDI capture: the take's chunks and queues go back in the kit it came with, which is
  // queued to be freed off the calling thread. Any thread that may stop a take.
  void end_midi_capture();
  bool push_midi_chunk();
  void flush_midi_chunk();
  void drain_midi_chunks();
  // Ends capture and joins the take: the frames the worker has not drained from the ring yet are
  // put in place, and the clip takes over the run the take forms in its space, where it lies; the
  // MIDI events are appended in order.
  void collect_audio_take();
  // Hands the take's space back to its worker with the pages the clip does not use (and what its
  // take's end left it to do). Core thread, at the stop.
  void give_back_take_space_();
  void collect_midi_take();
  // The steps of stop_recording (core thread): note an audio take's capture boundaries and align
  // it to whole bars, set the take's clip or MIDI length, its bar count and start it playing; what
  // the take's end logs is noted in `finish` (take_finish.h).
  void note_capture_boundaries_(TakeFinish& finish, size_t channelCount, double engineRate, int blockFrames) const;
  void align_take_to_bars_(TakeFinish& finish, size_t channelCount, int blockFrames);
  Layer* find_carried_prefix_(size_t channelCount, int64_t prefixFrames, int blockFrames) const;
  void shape_take_(TakeFinish& finish, size_t channelCount, double engineRate);
  void settle_take_length_(int quantize, int64_t heldFrames, double engineRate);
  void start_take_playback_(int quantize, double barPhase);

  // The values a layer takes from its track (the constructors and attach).
  void take_track_defaults_(const LayerTrackDefaults& defaults);

  // Per-block values (written by prepare_block, read by render_frame).
  uint64_t blockSerial = 0;
  const warp::LayerWarpPublishedRender* pinnedRender = nullptr;
  double barPhaseAtBlock = 0.0;
  double songBpm = 120.0;
  int32_t quantizeMode = 0;
  bool phaseLocked = false;
  float regionBars = 1.0f;
  float loopBars = 1.0f;
  double effectiveOriginalBpm = 120.0;
  double effectivePlaybackBpm = 120.0;
  float playbackRatio = 1.0f;
  double clipRate = 44100.0;
  double engineRate = 44100.0;
  double rateRatio = 1.0;
  double playRate = 1.0;
  double phaseBase = 0.0;
  double phaseStep = 0.0;
  uint32_t frameInBlock = 0;
  float regionStart = 0.0f;
  float regionEnd = 1.0f;
  uint32_t regionFrames = 0;
  bool regionValid = false;
  bool looping = true;
  int32_t channels = 1;
  int64_t readableFrames = 0;  // the clip's sample count / channels for this block
  bool stretchActive = false;
  float stretchReadRatio = 1.0f;
  bool stretchWasActive = false;
  bool blockRecordMonitor = false;  // the owning track is a record-monitor track
  float blockTrackFeedback = 1.0f;
  bool warpUsable = false;           // the pinned render holds samples and a segment table
  bool warpMatches = false;          // the pinned render fits this block's region and tempo
  // Head and follow state (kept across blocks).
  double exactHead = 0.0;
  bool exactHeadValid = false;
  double lastBarPhase = -1.0;
  double lastLockedPhase = -1.0;
  bool skipNextWrap = false;
  bool prevReverse = false;
  bool reverseSyncActive = false;
  bool reverseSyncPending = true;  // the first reversed frame after a reset starts at the region
  double shadowForwardHead = 0.0;
  double shadowWarpBeats = 0.0;
  bool shadowWarpValid = false;
  uint32_t declickFrames = 0;
  std::array<float, 2> lastOut{};
  bool preRollActive = false;
  bool preRollBeforeRegion = false;
  float rotatePos = 0.0f;
  float rotateOffset = 0.0f;
  double warpBeats = 0.0;
  const warp::LayerWarpPublishedRender* followedRender = nullptr;
  uint64_t followedGeneration = 0;
  size_t warpSegmentCursor = 0;
  const warp::LayerWarpPublishedRender* preRollRender = nullptr;  // whose lead-in plays the pre-roll
  double preRollRenderPos = 0.0;    // lead-in frame
  double preRollRenderBeats = 0.0;  // the same in beats of the lead-in's timeline
  size_t preRollSegmentCursor = 0;
  // The forward free-running clip read of render_frame (block render).
  float render_plain_frame_(float& left, float& right, int64_t readable);
  bool plain_path_applies_() const;
  // Whether a free-running frame plays the pinned warp render (matching or stale) rather than the
  // clip: warp, stretch or tune is on and the start mode allows it (block render).
  bool warp_render_follows_() const;
  // Frames 1.. of a block on the plain path after its first frame; returns the frames done
  // (fewer than asked when a one-shot ends).
  uint64_t mix_plain_run_(float* out0, float* out1, uint64_t frames, float gain, float panLeft, float panRight,
                          bool mono);
  // The bar-wrap check of a free-running layer: one loop step per bar line (block render).
  void check_bar_wrap_();
  // Stops the layer after its last frame and rewinds its playback state (block render).
  void end_playback_();
  // How the frames of a block are rendered: chosen once per block, and again only after a frame
  // that changed what it was chosen from (block render).
  struct FrameMode_;
  FrameMode_ choose_frame_mode_() const;
  // One frame in `mode`; false when the frame changed what the mode was chosen from.
  bool render_frame_in_mode_(const FrameMode_& mode, float& left, float& right);
  // The steps of prepare_block: pin the warp render, take the play region, the tempo and the
  // read rates, run the stretcher, check the pinned render against the block, publish where the
  // layer plays (metro null: no song tempo to follow).
  void pin_warp_render_();
  void take_block_region_();
  void take_block_tempo_(const Metro* metro);
  void take_block_rates_(bool followsSong);
  void run_block_stretcher_();
  void match_warp_render_();
  void publish_block_snapshot_(double anchorBeat, uint64_t transportSerial, uint64_t phaseSerial);
  // The steps of render_frame_in_mode_ on the general path: the frame's head, then one step per
  // mode that works out where the frame reads, then the clip read, the gains and the new head.
  struct FrameStep_;
  FrameStep_ begin_frame_(const FrameMode_& mode);
  void step_phase_locked_(const FrameMode_& mode, FrameStep_& step);
  void step_warp_(const FrameMode_& mode, FrameStep_& step);
  void step_free_stretch_(const FrameMode_& mode, FrameStep_& step);
  void step_reverse_(const FrameMode_& mode, FrameStep_& step);
  void step_rotate_(const FrameMode_& mode, FrameStep_& step);
  void step_lead_in_(const FrameMode_& mode, FrameStep_& step);
  void step_pre_roll_(const FrameMode_& mode, FrameStep_& step);
  void step_forward_(const FrameMode_& mode, FrameStep_& step);
  void advance_forward_shadow_(double step);
  double warp_target_tempo_(const warp::LayerWarpPublishedRender& render) const;
  bool read_warp_render_(const warp::LayerWarpPublishedRender& render, double beats, FrameStep_& step);
  void read_clip_frame_(const FrameMode_& mode, FrameStep_& step) const;
  void shape_frame_(const FrameMode_& mode, const FrameStep_& step, float& left, float& right);
  void store_frame_head_(const FrameMode_& mode, const FrameStep_& step);

  // Audio capture. A take records into a space the take-space worker made ready (take_space.h),
  // taken at take start and handed back at stop (core thread); between those the render only
  // copies each block into the space's capture ring, which the worker drains into the space.
  int32_t recordChannels = 1;  // set at take start, read by both sides
  TakeSpace* takeSpace = nullptr;  // start, render and stop (core thread)
  size_t takeLeadFloats = 0;       // floats in front of the first frame: room for the bar alignment
  // The take's end found the worker still copying its last frames in (core thread, at the stop).
  bool takeTailPending = false;
  std::atomic<uint64_t> capturedFrames{0};  // render counts, anyone reads
  CaptureBoundary firstCapture;  // render side writes, stop reads (same thread)
  CaptureBoundary lastCapture;
  std::vector<float> carryTail;  // frames cut off the last aligned take (core thread)
  int32_t qRandomTargetFrames = 0;  // mode 3 take length; read by the track's direct writing
  // MIDI capture, the same pattern with event chunks.
  std::vector<std::unique_ptr<LayerMidiChunk>> midiChunkStore;
  std::unique_ptr<LayerFreeMidiChunkQueue> freeMidiChunks;
  std::atomic<int32_t> freeMidiChunkCount{0};
  std::unique_ptr<LayerFilledMidiChunkQueue> filledMidiChunks;
  std::atomic<int32_t> filledMidiDropCount{0};
  std::atomic<LayerMidiChunk*> currentMidiChunk{nullptr};
  std::atomic<uint32_t> currentMidiChunkEvents{0};
  std::atomic<uint64_t> capturedMidiEvents{0};
  std::vector<LayerFilledMidiChunk> takeMidiChunks;
  // The kit the running take came with (holding the layer's lists from before it): at the stop it
  // carries the take's chunks and queues away, to be freed off the core thread (core thread).
  MidiTakeKit* midiTakeKit = nullptr;
};

// Asks the core thread to republish the track's state (command "RequestTrackState"); a refused
// post is dropped silently. Any thread.
void PostTrackStateRefresh(int trackId);

}  // namespace tw
