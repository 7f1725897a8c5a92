#pragma once
// Render pacing of the core loop: how many blocks the core keeps rendered ahead of the audio
// callback (the target lead), rendering up to it and on the period deadline, the paced wait
// until the next block is due, the transport-start prefill and the audio resume after a
// project restore. One RenderPacer lives in the CoreThread; every call is core thread only.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/commands/prepared_project_restore_layer.h"
#include "engine/engine_session.h"
#include "session/song/scene_change_timing.h"

namespace tw {

class AudioServer;
class CoreClock;
class MidiClockOutput;
class MidiServer;
class Song;

// ---------------------------------------------------------------------------------------------
// Pure rules (any thread).

// Frames-per-buffer buckets: A = up to 16, B = 17..32, C = 33..64, D = 65..128, E = above.
enum class FramesBucket : uint8_t { A = 0, B = 1, C = 2, D = 3, E = 4 };
FramesBucket BucketForFramesPerBuffer(uint64_t framesPerBuffer);

// The ring holds 32 blocks; the lead never asks for more than 31, a prefill for more than 62.
inline constexpr uint32_t kMaxTargetLead = 31;
inline constexpr uint32_t kMaxPrefillBudget = 62;

struct LeadInputs {
  uint64_t framesPerBuffer = 0;
  bool recording = false;            // any track records
  bool audible = false;              // some track's live input would be heard
  bool playing = false;              // the song's transport plays
  bool transportStartBoost = false;  // now before transportStartLeadBoostUntil
  bool liveStartBoost = false;       // playing and now before liveStartLeadBoostUntil
  uint64_t inputDepth = 0;           // captured blocks not yet rendered
  bool pendingLoads = false;         // plug-in loads are queued
};
// The target lead of one pass, in blocks (0..31).
uint32_t ComputeTargetLead(const LeadInputs& in);
// The most input blocks the live lead rule leaves queued once the ring holds its lead: its
// maximum lead (the monitoring cap while live input is only monitored). Input queued beyond it
// waited through a stall and is caught up. Without live input (nothing recorded or heard) the
// render drops the queued input itself: the ring's size then.
uint32_t UsualInputDepth(const LeadInputs& in);

// What a transport start arms and renders ahead.
struct TransportStartPrefillPlan {
  bool live = false;      // recording or live audio heard: the short live boost
  int64_t boostMs = 0;    // how far ahead the boost deadline is raised
  uint32_t target = 0;    // output depth the prefill renders up to
  uint32_t budget = 0;    // at most this many blocks in the prefill
  uint32_t audibleGuard = 0;  // forcePlayBlocks after the prefill
};
TransportStartPrefillPlan PlanTransportStartPrefill(uint64_t framesPerBuffer, bool recordingOrLive,
                                                    bool pendingLoads);

// Silent blocks queued ahead of a live transport start: 12 in A, 10 in B, none otherwise or
// when nothing live is heard or recorded.
uint32_t TransportStartEdgeSilenceTarget(uint64_t framesPerBuffer, bool recordingOrLive);

// The render-ahead of the audio resume after a project restore.
struct RestoreResumePlan {
  uint32_t target = 0;
  uint32_t budget = 0;
  int32_t inputGraceBlocks = 0;
};
RestoreResumePlan PlanRestoreResume(uint64_t framesPerBuffer, bool live);

// ---------------------------------------------------------------------------------------------
// What the loop hands to the pacer for one call. Pointers may be null (nothing is done that
// needs them). Built by the loop once per pass, e.g. PacingContext{.clock = clock, ...}.
struct PacingContext {
  CoreClock& clock;
  AudioServer* audioServer = nullptr;
  Song* song = nullptr;
  MidiServer* midiServer = nullptr;
  // The published track list as the engine sees it, for the live-input test; null = no track
  // can be heard live.
  const EngineTrackList* liveTracks = nullptr;
  bool pendingPluginLoads = false;            // pendingPluginLoads is not empty
  bool anyPendingLoadIsDeferredRestore = false;
  bool deferredStopActiveOrAwaitingPublication = false;
  // The layers a project restore waits for; emptied when the resume finishes. May be null when
  // the caller has none (then nothing is waited for).
  std::vector<PreparedProjectRestoreLayer>* preparedProjectRestoreLayers = nullptr;
};

// What one pass did, as the pacing sees and sets it.
struct PassFlags {
  bool rendered = false;  // a block was rendered in this pass
  bool workDone = false;  // the pass did work (the loop then does not idle)
};

// ---------------------------------------------------------------------------------------------
// Timing of rendered blocks, kept for the periodic diagnostics.

struct EngineStageMicros {
  int32_t clear = 0, midi = 0, tracks = 0, layers = 0, plugins = 0, record = 0, post = 0,
          mix = 0, master = 0;
};
struct TrackStageMicros {
  int32_t setup = 0, layers = 0, midi = 0, midiRoute = 0, plugins = 0, post = 0;
};

// The slowest block of the current diagnostic interval.
struct SlowestBlockRecord {
  uint64_t callIndex = 0;
  int64_t durationUs = -1;  // -1: no block recorded in this interval
  int32_t reason = 0;       // 1 filling to the lead, 2 deadline, 3 catch-up
  uint64_t inDepthBefore = 0, inDepthAfter = 0;
  uint64_t outDepthBefore = 0, outDepthAfter = 0;
  uint64_t outUnderflowBefore = 0, outUnderflowAfter = 0;
  EngineStageMicros stages;
  int32_t trackId = -1;
  int32_t trackUs = 0;
  TrackStageMicros trackStages;
  int32_t pluginTrackId = -1, pluginSlot = -1, pluginUs = 0;
  int32_t masterPluginSlot = -1, masterPluginUs = 0;
};

struct BlockTimingCollector {
  static constexpr uint32_t kMaxSceneChanges = 16;
  uint64_t calls = 0;          // every timed block since the pacer was made
  uint64_t intervalCalls = 0;  // timed blocks since the last report
  SlowestBlockRecord slowest;
  std::array<SceneChangeTiming, kMaxSceneChanges> sceneChanges{};
  uint32_t sceneChangeCount = 0;
  uint64_t sceneChangesDropped = 0;
  // Catch-up blocks in this interval, and the deepest input ring a catch-up started from.
  uint64_t catchUpBlocks = 0;
  uint64_t catchUpFromDepth = 0;
  // Starts a new diagnostic interval (keeps `calls`).
  void resetInterval();
};

// ---------------------------------------------------------------------------------------------

class RenderPacer {
 public:
  // Renders one block into the output ring; AudioServer::updateBuffers unless a test installs
  // its own. A catch-up block is rendered by AudioServer::renderCatchUpBlock unless a test
  // installs its own for those too.
  using BlockRenderer = void (*)(AudioServer& server);

  RenderPacer() = default;

  // Starts a run of the core thread: the next running pass re-bases the deadline, and the block
  // timing starts empty. Boosts and a pending prefill are kept (they are deferred state).
  // Core thread at its start.
  void beginRun();

  // Steps 1-7 of the pacing: period and deadline, inputs, target lead, a pending transport-start
  // prefill, filling to the lead, MIDI clock output, and the deadline render. Call it in every
  // pass: when the engine does not run (or has no rate or block length) it only notes that, so
  // that the next running pass re-bases its deadline, and the clock unless the engine was only
  // held while the stream played on. Core thread.
  void runPacingStep(const PacingContext& ctx, MidiClockOutput& midiClock, PassFlags& flags);

  // Between two commands of a batch: while the engine runs and no transport-start prefill is
  // pending, renders blocks until the output ring holds the last pass's target lead again, by
  // the last pass's rule for live input, so that a long batch never lets the ring run dry.
  // Sets the flags when it rendered. Core thread.
  void keepLeadDuringBatch(AudioServer* server, Song* song, PassFlags& flags);

  // The target lead of the last running pass (blocks). Core thread.
  uint32_t targetLead() const { return targetLead_; }
  // How late the deadline was met in the last running pass, in microseconds; -1 when the
  // deadline was not reached in that pass. Core thread.
  int64_t deadlineLatenessUs() const { return deadlineLatenessUs_; }

  // Waits, only when no block was rendered in this pass and the engine ran in the last pacing
  // step, while the ring holds the target lead: until the callback takes a block (it bumps the
  // word the wait sleeps on), the MIDI clock's next pulse falls due, or a period past the next
  // deadline. The deadlines passed meanwhile count as met. Core thread.
  void pacedWait(const PacingContext& ctx, const PassFlags& flags);
  // The time the paced wait slept since the last call (ns); starts the count again. Core thread.
  int64_t takeSleptNs() { return std::exchange(sleptNs_, 0); }
  // How long after it had reason to run again (the callback took a block, or the wait's end) the
  // thread ran, at most, in the waits since the last call (ns); starts again. Core thread.
  int64_t takeWakeLateNs() { return std::exchange(wakeLateNs_, 0); }

  // Asks the next running pacing step for a transport-start prefill (the transport play
  // command). Core thread.
  void requestTransportStartPrefill() { deferredTransportStartPrefill_ = true; }
  // Drops a pending prefill and its pending diagnostic (a transport stop begins). Core thread.
  void cancelTransportStartPrefill();
  // Whether a prefill or its diagnostic is pending. Core thread.
  bool transportStartPrefillPending() const {
    return deferredTransportStartPrefill_ || prefillDiagPending_;
  }

  // Arms the transport-start lead boost and renders ahead; only with an active stream, the
  // engine enabled and a non-zero block length. Core thread.
  void prefillOutputRingForTransportStart_(const PacingContext& ctx);

  // Logs the last prefill once a block was rendered in this pass. Core thread.
  void emitPendingTransportStartPrefillDiag_(bool rendered);

  // Call only while pendingProjectRestorePrepared is set (once per pass, and after each finished
  // plug-in load that asks for it). Resumes the audio after a project restore once no deferred
  // plug-in restore is queued and every prepared layer's render is published: renders ahead,
  // sets the input grace and enables the engine. Returns true when finished (the prepared list is then empty and the
  // caller clears pendingProjectRestorePrepared), false while it waits. Core thread.
  bool DeferredProjectRestoreAudioResume(const PacingContext& ctx);

  // Queues silent blocks ahead of a live transport start so that the first musical block lands
  // at a stable lead (buckets A and B only). Returns the number of blocks primed. Core thread,
  // before the transport starts.
  static uint32_t PrimeTransportStartEdgeWithSilence_(AudioServer* server, Song* song,
                                                      const EngineTrackList* liveTracks);

  // Renders one block (AudioServer::updateBuffers) and records its timing; reason 1 = filling
  // to the lead, 2 = deadline, 3 = catch-up (AudioServer::renderCatchUpBlock: the block is
  // recorded and not played). Core thread.
  void renderEngineBlockTimed(AudioServer& server, Song* song, int32_t reason);

  BlockTimingCollector& blockTiming() { return blockTiming_; }

  // Boost deadlines (steady ns; 0 none). Core thread.
  int64_t transportStartLeadBoostUntil() const { return transportStartLeadBoostUntil_; }
  int64_t liveStartLeadBoostUntil() const { return liveStartLeadBoostUntil_; }

  // Forgets the boosts, a pending prefill and its bookkeeping (clearDeferredState_). Core
  // thread, or any thread while the core thread is stopped.
  void clear();

  // Test seam: the block renderer (null restores updateBuffers) and the catch-up renderer (null
  // restores renderCatchUpBlock). Before the pacer is used.
  void setBlockRendererForTesting(BlockRenderer renderer, BlockRenderer catchUpRenderer = nullptr);

 private:
  struct PrefillBookkeeping {
    uint32_t blocksRendered = 0;
    uint64_t outDepthAfter = 0;
    uint32_t target = 0;
    uint32_t budget = 0;
    uint32_t audibleGuard = 0;
    bool live = false;
    bool recording = false;
  };

  void renderBlock_(AudioServer& server) const;
  // Renders the input queued beyond `usualDepth`; returns the blocks rendered.
  uint32_t catchUpInput_(AudioServer& server, Song* song, uint32_t usualDepth, PassFlags& flags);
  bool engineRuns_(const AudioServer* server) const;
  bool heldPlayingOn_(const AudioServer* server) const;
  void stepMidiClock_(const PacingContext& ctx, MidiClockOutput& midiClock, int64_t now, uint64_t silentFrames,
                      uint64_t caughtUpFrames);
  bool liveAudible_(const PacingContext& ctx) const;

  BlockRenderer renderer_ = nullptr;
  BlockRenderer catchUpRenderer_ = nullptr;

  // Loop-local pacing state, kept across passes.
  int64_t nextDeadlineNs_ = 0;
  int64_t periodNs_ = 0;
  // When the MIDI clock's next pulse is due; the far future while it sends none.
  int64_t clockTickDueNs_ = INT64_MAX;
  double lastSampleRate_ = 0.0;
  uint64_t lastFramesPerBuffer_ = 0;
  bool engineWasRunning_ = false;
  // The MIDI clock's pulse grid carries on: the engine ran in the last running pass and every
  // pass since found it held with the stream playing on. False forces a re-base.
  bool clockGridKept_ = false;
  // The callback's hold-silence frame count as the clock last took it into account.
  uint64_t holdSilenceFramesSeen_ = 0;
  // Hold silence the song stood still for while live input was taken, not caught up yet.
  uint64_t holdSilenceOwedFrames_ = 0;
  uint32_t targetLead_ = 0;
  // Live input as the last running pass saw it, for renders between the commands of a batch.
  bool lastAudible_ = false;
  bool lastRecording_ = false;
  int64_t deadlineLatenessUs_ = -1;
  int64_t sleptNs_ = 0;     // the paced wait's sleep not taken yet
  int64_t wakeLateNs_ = 0;  // its latest wake not taken yet

  int64_t transportStartLeadBoostUntil_ = 0;
  int64_t liveStartLeadBoostUntil_ = 0;
  bool deferredTransportStartPrefill_ = false;
  bool prefillDiagPending_ = false;
  PrefillBookkeeping prefill_;

  BlockTimingCollector blockTiming_;
};

}  // namespace tw
