#include "core/loop/render_pacer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "runtime/log.h"
#include "core/loop/core_clock.h"
#include "core/loop/midi_clock_output.h"
#include "dsp/warp/layer_warp_render_publication.h"
#include "engine/audio_server.h"
#include "engine/output_block_wake.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// Per-bucket values, indexed A..E.
using BucketTable = std::array<uint32_t, 5>;

uint32_t At(const BucketTable& table, FramesBucket bucket) {
  return table[static_cast<size_t>(bucket)];
}

bool SmallBucket(FramesBucket bucket) { return bucket == FramesBucket::A || bucket == FramesBucket::B; }

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SongPlaying(const Song* song) { return song != nullptr && song->transportRunning.load(); }

}  // namespace

FramesBucket BucketForFramesPerBuffer(uint64_t framesPerBuffer) {
  if (framesPerBuffer <= 16) return FramesBucket::A;
  if (framesPerBuffer <= 32) return FramesBucket::B;
  if (framesPerBuffer <= 64) return FramesBucket::C;
  if (framesPerBuffer <= 128) return FramesBucket::D;
  return FramesBucket::E;
}

namespace {

// The bounds of the lead while live input is recorded or heard.
struct LiveLeadBounds {
  uint64_t minLead = 0;
  uint64_t maxLead = 0;
  uint64_t monitorLow = 0;   // while live input is only monitored
  uint64_t monitorHigh = 0;
};

LiveLeadBounds LiveBounds(const LeadInputs& in) {
  const FramesBucket b = BucketForFramesPerBuffer(in.framesPerBuffer);
  LiveLeadBounds bounds;
  bounds.maxLead = At({4, 8, 4, 2, 2}, b);
  bounds.minLead = At({4, 3, 2, 1, 1}, b);
  if (in.pendingLoads) {
    bounds.maxLead = std::max<uint64_t>(bounds.maxLead, At({8, 16, 8, 8, 8}, b));
    bounds.minLead = std::max<uint64_t>(bounds.minLead, At({4, 4, 2, 2, 2}, b));
  }
  bounds.monitorLow = At({6, 7, 2, 1, 1}, b);
  bounds.monitorHigh = At({8, 8, 3, 2, 2}, b);
  return bounds;
}

bool MonitoringOnly(const LeadInputs& in) { return in.audible && !in.recording && !in.playing; }

}  // namespace

uint32_t ComputeTargetLead(const LeadInputs& in) {
  const FramesBucket b = BucketForFramesPerBuffer(in.framesPerBuffer);
  uint64_t target = 0;
  if (!in.recording && !in.audible) {
    target = At({8, 16, 8, 4, 2}, b);
    if (in.pendingLoads) target = std::max<uint64_t>(target, At({20, 28, 28, 24, 24}, b));
    if (in.transportStartBoost) target = std::max<uint64_t>(target, At({28, 24, 14, 6, 6}, b));
  } else {
    const LiveLeadBounds bounds = LiveBounds(in);
    if (MonitoringOnly(in)) {
      // Keep in step with the arriving input: the queued input plus a small cushion.
      const uint64_t cushion = SmallBucket(b) ? 2 : 1;
      target = std::min<uint64_t>(in.inputDepth, kMaxTargetLead) + cushion;
      target = std::max<uint64_t>(target, bounds.monitorLow);
      target = std::min<uint64_t>(target, bounds.monitorHigh);
    } else if (in.liveStartBoost) {
      target = bounds.maxLead;
    } else if (in.inputDepth > 0) {
      target = std::clamp<uint64_t>(in.inputDepth, bounds.minLead, bounds.maxLead);
    } else {
      target = bounds.minLead;
    }
  }
  return static_cast<uint32_t>(std::min<uint64_t>(target, kMaxTargetLead));
}

uint32_t UsualInputDepth(const LeadInputs& in) {
  if (!in.recording && !in.audible) return AudioServer::kRingSize;
  const LiveLeadBounds bounds = LiveBounds(in);
  return static_cast<uint32_t>(MonitoringOnly(in) ? bounds.monitorHigh : bounds.maxLead);
}

TransportStartPrefillPlan PlanTransportStartPrefill(uint64_t framesPerBuffer, bool recordingOrLive,
                                                    bool pendingLoads) {
  const FramesBucket b = BucketForFramesPerBuffer(framesPerBuffer);
  const bool small = SmallBucket(b);
  TransportStartPrefillPlan plan;
  plan.live = recordingOrLive;
  uint32_t baseLead = 0;
  if (recordingOrLive) {
    plan.boostMs = small ? 350 : 220;
    baseLead = At({6, 5, 3, 2, 2}, b);
  } else {
    plan.boostMs = small ? 1500 : 900;
    baseLead = At({12, 10, 6, 3, 3}, b);
  }
  if (!pendingLoads || recordingOrLive) {
    plan.target = std::min(baseLead, kMaxTargetLead);
    if (recordingOrLive) {
      plan.budget = std::min(3 * plan.target, kMaxPrefillBudget);
    } else {
      plan.budget = small ? std::min(2 * plan.target, kMaxPrefillBudget) : plan.target;
    }
  } else {
    plan.target = std::min(std::max(baseLead, At({16, 12, 12, 8, 8}, b)), kMaxTargetLead);
    plan.budget = small ? std::min(2 * plan.target, kMaxPrefillBudget) : plan.target;
  }
  plan.audibleGuard = plan.target == 0 ? 3 : std::min(plan.target + 2, kMaxTargetLead);
  return plan;
}

uint32_t TransportStartEdgeSilenceTarget(uint64_t framesPerBuffer, bool recordingOrLive) {
  if (!recordingOrLive) return 0;
  switch (BucketForFramesPerBuffer(framesPerBuffer)) {
    case FramesBucket::A: return 12;
    case FramesBucket::B: return 10;
    default: return 0;
  }
}

RestoreResumePlan PlanRestoreResume(uint64_t framesPerBuffer, bool live) {
  const FramesBucket b = BucketForFramesPerBuffer(framesPerBuffer);
  RestoreResumePlan plan;
  if (live) {
    plan.target = At({6, 5, 3, 2, 2}, b);
    plan.budget = std::min(2 * plan.target, kMaxPrefillBudget);
    plan.inputGraceBlocks = SmallBucket(b) ? 8 : (b == FramesBucket::C ? 4 : 2);
  } else {
    plan.target = std::min(At({6, 8, 4, 4, 2}, b), kMaxTargetLead);
    plan.budget = plan.target;
    plan.inputGraceBlocks = 2;
  }
  return plan;
}

void BlockTimingCollector::resetInterval() {
  intervalCalls = 0;
  slowest = SlowestBlockRecord{};
  sceneChangeCount = 0;
  sceneChangesDropped = 0;
  catchUpBlocks = 0;
  catchUpFromDepth = 0;
}

// ---------------------------------------------------------------------------------------------

void RenderPacer::beginRun() {
  engineWasRunning_ = false;
  clockGridKept_ = false;
  targetLead_ = 0;
  deadlineLatenessUs_ = -1;
  blockTiming_.resetInterval();
}

void RenderPacer::setBlockRendererForTesting(BlockRenderer renderer, BlockRenderer catchUpRenderer) {
  renderer_ = renderer;
  catchUpRenderer_ = catchUpRenderer;
}

void RenderPacer::renderBlock_(AudioServer& server) const {
  if (renderer_ != nullptr) {
    renderer_(server);
  } else {
    server.updateBuffers();
  }
}

bool RenderPacer::engineRuns_(const AudioServer* server) const {
  // A held engine renders nothing, even when something enabled it during the hold.
  return server != nullptr && server->engineEnabled.load() != 0 && server->streamActive.load() != 0 &&
         server->engineHeld.load() == 0;
}

bool RenderPacer::heldPlayingOn_(const AudioServer* server) const {
  // A hold that found the engine playing keeps the stream going from the ring: the song's
  // position carries on, so the MIDI clock's grid does too.
  return server != nullptr && server->engineHeld.load() != 0 && server->playThroughHold.load() != 0 &&
         server->streamActive.load() != 0;
}

void RenderPacer::stepMidiClock_(const PacingContext& ctx, MidiClockOutput& midiClock, int64_t now,
                                 uint64_t silentFrames, uint64_t caughtUpFrames) {
  AudioServer& server = *ctx.audioServer;
  const bool restarted = !clockGridKept_;
  // The song stood still through a hold's silence and moved on again by what was caught up of it.
  const int64_t standstill = static_cast<int64_t>(silentFrames) - static_cast<int64_t>(caughtUpFrames);
  if (!restarted && standstill != 0) {
    midiClock.delayPulses(static_cast<int64_t>(static_cast<double>(standstill) * 1e9 / server.sampleRate.load()));
  }
  midiClock.step(ctx.midiServer, ctx.song, now, restarted);
  clockGridKept_ = true;
}

bool RenderPacer::liveAudible_(const PacingContext& ctx) const {
  return ctx.audioServer != nullptr && ctx.liveTracks != nullptr &&
         ctx.audioServer->anyTrackAudible(*ctx.liveTracks);
}

void RenderPacer::runPacingStep(const PacingContext& ctx, MidiClockOutput& midiClock,
                                PassFlags& flags) {
  AudioServer* server = ctx.audioServer;
  const double sampleRate = server != nullptr ? server->sampleRate.load() : 0.0;
  const uint64_t fpb = server != nullptr ? server->framesPerBuffer.load() : 0;
  if (!engineRuns_(server) || !(sampleRate > 0.0) || fpb == 0) {
    clockGridKept_ = clockGridKept_ && heldPlayingOn_(server) && sampleRate > 0.0 && fpb != 0;
    engineWasRunning_ = false;
    deadlineLatenessUs_ = -1;
    return;
  }

  // 1. Period and deadline.
  const int64_t now = ctx.clock.nowNs();
  const bool engineRestarted = !engineWasRunning_;
  if (engineRestarted || sampleRate != lastSampleRate_ || fpb != lastFramesPerBuffer_) {
    periodNs_ = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(fpb) * 1e9 / sampleRate));
    // Tiny blocks start one period late so that the first fill is not counted as late.
    nextDeadlineNs_ = fpb <= 16 ? now + periodNs_ : now;
    lastSampleRate_ = sampleRate;
    lastFramesPerBuffer_ = fpb;
  }
  engineWasRunning_ = true;

  // 2. Inputs and 3. target lead.
  Song* song = ctx.song;
  const bool recording = song != nullptr && song->is_any_track_recording();
  const bool audible = liveAudible_(ctx);
  const bool playing = SongPlaying(song);
  LeadInputs in;
  in.framesPerBuffer = fpb;
  in.recording = recording;
  in.audible = audible;
  in.playing = playing;
  in.transportStartBoost = now < transportStartLeadBoostUntil_;
  in.liveStartBoost = playing && now < liveStartLeadBoostUntil_;
  in.inputDepth = server->inputRingDepth();
  in.pendingLoads = ctx.pendingPluginLoads;
  targetLead_ = ComputeTargetLead(in);
  lastAudible_ = audible;
  lastRecording_ = recording;
  const uint32_t usualDepth = UsualInputDepth(in);
  // Silence a hold left since the last running pass: the song stood still for it. While live
  // input is taken, the input it let wait is caught up below and the song moves on by as much.
  const uint64_t silence = server->holdSilenceFrames.load(std::memory_order_acquire);
  const uint64_t silentFrames = silence - holdSilenceFramesSeen_;
  holdSilenceFramesSeen_ = silence;
  const bool liveTaken = usualDepth < AudioServer::kRingSize && clockGridKept_;
  holdSilenceOwedFrames_ = liveTaken ? holdSilenceOwedFrames_ + silentFrames : 0;

  // 4. Transport-start prefill.
  if (deferredTransportStartPrefill_) {
    deferredTransportStartPrefill_ = false;
    if (song != nullptr && song->playState.load() == 1 && !ctx.deferredStopActiveOrAwaitingPublication) {
      prefillOutputRingForTransportStart_(ctx);
    }
  }

  // 5. Fill to the lead. While live input is only monitored, render in step with the input.
  const bool monitoringOnly = audible && !recording && !playing;
  const uint32_t budget = monitoringOnly ? 1 : targetLead_;
  auto renderAllowed = [&] {
    return !audible || recording || server->inputRingDepth() > 0 || server->outputRingDepth() == 0;
  };
  uint32_t filled = 0;
  while (server->outputRingDepth() < targetLead_ && filled < budget && renderAllowed()) {
    renderEngineBlockTimed(*server, song, 1);
    ++filled;
    flags.rendered = true;
    flags.workDone = true;
  }

  // 5b. Catch-up: input queued beyond what the lead rule leaves waited through a stall.
  const uint64_t caughtUp = catchUpInput_(*server, song, usualDepth, flags);
  const uint64_t caughtUpSilence = std::min(caughtUp * fpb, holdSilenceOwedFrames_);
  holdSilenceOwedFrames_ -= caughtUpSilence;
  // What the input ring holds now is its usual depth: a standstill not caught up stays one.
  if (server->inputRingDepth() <= usualDepth) holdSilenceOwedFrames_ = 0;

  // 6. MIDI clock.
  stepMidiClock_(ctx, midiClock, now, silentFrames, caughtUpSilence);
  clockTickDueNs_ = midiClock.ticking() ? midiClock.nextClockTick() : std::numeric_limits<int64_t>::max();

  // 7. Deadline.
  deadlineLatenessUs_ = -1;
  const int64_t late = ctx.clock.nowNs();
  if (late >= nextDeadlineNs_) {
    deadlineLatenessUs_ = (late - nextDeadlineNs_) / 1000;
    const bool monitoringBlockDone = monitoringOnly && filled > 0;
    if (server->outputRingDepth() < targetLead_ && !monitoringBlockDone && renderAllowed()) {
      renderEngineBlockTimed(*server, song, 2);
      flags.rendered = true;
      flags.workDone = true;
    }
    nextDeadlineNs_ += periodNs_;
    if (late - nextDeadlineNs_ > periodNs_) nextDeadlineNs_ = late + periodNs_;
  }
}

uint32_t RenderPacer::catchUpInput_(AudioServer& server, Song* song, uint32_t usualDepth, PassFlags& flags) {
  // Every waiting block is rendered, so that what it holds is recorded and heard by the tracks
  // that record it, and the input ring is back at its usual depth within the pass. The output
  // ring is kept at its lead: a block rendered beyond it is not played, its time having passed
  // while the callback played silence, so that what is heard is no later than before the stall.
  // A test's renderer stands in for the catch-up only with a catch-up renderer of its own.
  if (renderer_ != nullptr && catchUpRenderer_ == nullptr) return 0;
  const uint64_t from = server.inputRingDepth();
  uint32_t rendered = 0;
  while (rendered < AudioServer::kRingSize) {
    const uint64_t depth = server.inputRingDepth();
    if (depth <= usualDepth) break;
    renderEngineBlockTimed(server, song, server.outputRingDepth() < targetLead_ ? 1 : 3);
    ++rendered;
    flags.rendered = true;
    flags.workDone = true;
    // A render that took nothing (a held engine, a full ring) leaves the rest for a later pass.
    if (server.inputRingDepth() >= depth) break;
  }
  if (rendered == 0) return 0;
  blockTiming_.catchUpBlocks += rendered;
  blockTiming_.catchUpFromDepth = std::max(blockTiming_.catchUpFromDepth, from);
  return rendered;
}

void RenderPacer::keepLeadDuringBatch(AudioServer* server, Song* song, PassFlags& flags) {
  if (!engineWasRunning_ || !engineRuns_(server) || deferredTransportStartPrefill_) return;
  // While live input is only monitored, render only what arriving input allows, as a pass would.
  const bool monitoringOnly = lastAudible_ && !lastRecording_ && !SongPlaying(song);
  uint32_t rendered = 0;
  while (server->outputRingDepth() < targetLead_ && rendered < targetLead_) {
    const bool allowed = !lastAudible_ || lastRecording_ || server->inputRingDepth() > 0 ||
                         server->outputRingDepth() == 0;
    if (!allowed || (monitoringOnly && rendered > 0)) break;
    renderEngineBlockTimed(*server, song, 1);
    ++rendered;
    flags.rendered = true;
    flags.workDone = true;
  }
}

void RenderPacer::pacedWait(const PacingContext& ctx, const PassFlags& flags) {
  AudioServer* server = ctx.audioServer;
  if (flags.rendered || !engineWasRunning_ || server == nullptr) return;
  // With the ring at the lead nothing is due until the callback takes a block, and the callback
  // bumps the word when it does: a deadline that passes before that finds the ring full and
  // does nothing, so the wait does not wake for it (nor spin up to it). A pulse of the MIDI clock
  // ends the wait when it falls due; a callback that stopped taking blocks, a period after the
  // deadline.
  server->firstBlockTakenNs.store(0, std::memory_order_relaxed);
  const uint32_t seen = OutputBlockTakenWake().value();
  if (server->outputRingDepth() < targetLead_) return;
  const int64_t until = std::min(nextDeadlineNs_ + periodNs_, clockTickDueNs_);
  const int64_t asleep = ctx.clock.nowNs();
  ctx.clock.sleepUntilNs(until, &OutputBlockTakenWake(), seen);
  // The deadlines passed meanwhile found the ring at the lead: they were met, not missed.
  const int64_t now = ctx.clock.nowNs();
  sleptNs_ += now - asleep;
  // Past the moment it had reason to run (the callback took a block, or the wait's end), the
  // thread was ready but not running: kept off its CPU by the machine.
  const int64_t taken = server->firstBlockTakenNs.load(std::memory_order_relaxed);
  const int64_t due = taken > asleep ? std::min(taken, until) : until;
  if (now > due) wakeLateNs_ = std::max(wakeLateNs_, now - due);
  if (now >= nextDeadlineNs_ && periodNs_ > 0) {
    nextDeadlineNs_ += ((now - nextDeadlineNs_) / periodNs_ + 1) * periodNs_;
  }
}

void RenderPacer::cancelTransportStartPrefill() {
  deferredTransportStartPrefill_ = false;
  prefillDiagPending_ = false;
}

void RenderPacer::prefillOutputRingForTransportStart_(const PacingContext& ctx) {
  AudioServer* server = ctx.audioServer;
  if (!engineRuns_(server)) return;
  const uint64_t fpb = server->framesPerBuffer.load();
  if (fpb == 0) return;

  server->recoverySilentBlocks.store(0);
  server->fadeInBlocksLeft.store(0);

  Song* song = ctx.song;
  const bool recording = song != nullptr && song->is_any_track_recording();
  const bool live = liveAudible_(ctx);
  const int64_t now = ctx.clock.nowNs();
  const TransportStartPrefillPlan plan = PlanTransportStartPrefill(fpb, recording || live,
                                                                   ctx.pendingPluginLoads);
  const int64_t boostUntil = now + plan.boostMs * kNsPerMs;
  if (plan.live) {
    liveStartLeadBoostUntil_ = std::max(liveStartLeadBoostUntil_, boostUntil);
    TW_LOG(2, 2) << "[DIAG] LeadBoostArm reason=transport-start-live durationMs=" << plan.boostMs
                 << " fpb=" << fpb << " liveInput=" << (live ? 1 : 0)
                 << " recording=" << (recording ? 1 : 0) << '\n';
  } else {
    transportStartLeadBoostUntil_ = std::max(transportStartLeadBoostUntil_, boostUntil);
    TW_LOG(2, 2) << "[DIAG] LeadBoostArm reason=transport-start durationMs=" << plan.boostMs
                 << " fpb=" << fpb << '\n';
  }

  // The guard goes up before the first block: an underrun while the prefill renders (the ring
  // is often dry at a transport start) arms a recovery that would otherwise take the first
  // blocks, the fired clip's start among them, without playing them.
  server->forcePlayBlocks.store(static_cast<int32_t>(plan.audibleGuard));
  uint32_t rendered = 0;
  while (server->outputRingDepth() < plan.target && rendered < plan.budget) {
    // Monitoring without input to render from: what is queued is enough.
    if (live && !recording && server->inputRingDepth() == 0 && server->outputRingDepth() > 0) break;
    renderBlock_(*server);
    ++rendered;
  }

  // And after it, counted from the blocks now queued: a recovery armed meanwhile is dropped.
  server->recoverySilentBlocks.store(0);
  server->fadeInBlocksLeft.store(0);
  server->forcePlayBlocks.store(static_cast<int32_t>(plan.audibleGuard));

  prefill_.blocksRendered = rendered;
  prefill_.outDepthAfter = server->outputRingDepth();
  prefill_.target = plan.target;
  prefill_.budget = plan.budget;
  prefill_.audibleGuard = plan.audibleGuard;
  prefill_.live = live;
  prefill_.recording = recording;
  prefillDiagPending_ = true;
}

void RenderPacer::emitPendingTransportStartPrefillDiag_(bool rendered) {
  if (!prefillDiagPending_ || !rendered) return;
  TW_LOG(2, 2) << "[DIAG] TransportStartPrefill" << " prefillBlocks=" << prefill_.blocksRendered
               << " outDepth=" << prefill_.outDepthAfter << " targetLead=" << prefill_.target
               << " attemptBudget=" << prefill_.budget << " audibleGuard=" << prefill_.audibleGuard
               << " liveInput=" << (prefill_.live ? 1 : 0)
               << " recording=" << (prefill_.recording ? 1 : 0) << " publishedAfterFreshBlock=1"
               << '\n';
  prefillDiagPending_ = false;
}

bool RenderPacer::DeferredProjectRestoreAudioResume(const PacingContext& ctx) {
  if (ctx.anyPendingLoadIsDeferredRestore) return false;
  std::vector<PreparedProjectRestoreLayer>* prepared = ctx.preparedProjectRestoreLayers;
  const size_t preparedCount = prepared != nullptr ? prepared->size() : 0;
  Song* song = ctx.song;
  if (preparedCount > 0 && song != nullptr) {
    size_t waiting = 0;
    {
      std::lock_guard lock(song->structureMutex);
      for (const PreparedProjectRestoreLayer& entry : *prepared) {
        Layer* layer = song->get_layer(entry.trackId, entry.sceneId, entry.layerId);
        if (layer == nullptr || !LayerNeedsRestoreWarpRender(*layer)) continue;
        const std::shared_ptr<warp::LayerWarpRenderPublication> current = layer->get_warp_publication();
        // A replaced publication belongs to a newer request that the resume does not wait for.
        if (current == nullptr || current != entry.publication) continue;
        if (!RestoreWarpRenderReady(*current, entry.warpRequestKey)) ++waiting;
      }
    }
    if (waiting > 0) return false;
  }

  AudioServer* server = ctx.audioServer;
  if (server != nullptr && server->streamActive.load() != 0) {
    const uint64_t fpb = server->framesPerBuffer.load();
    const bool recording = song != nullptr && song->is_any_track_recording();
    const bool live = recording || liveAudible_(ctx);
    const RestoreResumePlan plan = PlanRestoreResume(fpb, live);
    uint32_t rendered = 0;
    while (fpb != 0 && server->outputRingDepth() < plan.target && rendered < plan.budget) {
      renderBlock_(*server);
      ++rendered;
    }
    server->inputGraceBlocks.store(plan.inputGraceBlocks);
    server->engineEnabled.exchange(1);
    TW_LOG(2, 2) << "[DIAG] DeferredProjectRestoreAudioResume" << " prefillBlocks=" << rendered
                 << " outDepth=" << server->outputRingDepth() << " targetLead=" << plan.target
                 << " attemptBudget=" << plan.budget << " liveInput=" << (live ? 1 : 0)
                 << " inputGraceBlocks=" << plan.inputGraceBlocks
                 << " preparedReady=" << preparedCount << '\n';
  }
  if (prepared != nullptr) prepared->clear();
  return true;
}

uint32_t RenderPacer::PrimeTransportStartEdgeWithSilence_(AudioServer* server, Song* song,
                                                          const EngineTrackList* liveTracks) {
  if (server == nullptr || song == nullptr) return 0;
  if (server->streamActive.load() == 0 || server->engineEnabled.load() == 0) return 0;
  const uint64_t fpb = server->framesPerBuffer.load();
  const uint64_t outputChannels = server->engineOutputChannels.load();
  if (fpb == 0 || outputChannels == 0 || !server->ringStorageMatchesConfig()) return 0;

  const bool recording = song->is_any_track_recording();
  const bool live = liveTracks != nullptr && server->anyTrackAudible(*liveTracks);
  const uint32_t target = TransportStartEdgeSilenceTarget(fpb, recording || live);
  uint32_t primed = 0;
  while (server->outputRingDepth() < target && server->outputRingDepth() < AudioServer::kRingSize) {
    const uint64_t write = server->outputWriteIndex.load();
    const int slot = static_cast<int>(write % AudioServer::kRingSize);
    float** channels = server->outputSlots[static_cast<size_t>(slot)];
    if (channels == nullptr) break;
    for (uint64_t c = 0; c < outputChannels; ++c) std::fill_n(channels[c], fpb, 0.0f);
    server->lastOutputSlotWritten.store(slot);
    server->currentOutputSlot.store(slot);
    server->currentOutputBlock.store(channels);
    server->outputWriteIndex.fetch_add(1, std::memory_order_release);
    ++primed;
  }
  if (primed > 0) {
    TW_LOG(2, 2) << "[DIAG] TransportStartEdgeSilencePrime" << " primedBlocks=" << primed
                 << " outDepth=" << server->outputRingDepth() << " targetLead=" << target
                 << " liveInput=" << (live ? 1 : 0) << " recording=" << (recording ? 1 : 0) << '\n';
  }
  return primed;
}

void RenderPacer::renderEngineBlockTimed(AudioServer& server, Song* song, int32_t reason) {
  const uint64_t inBefore = server.inputRingDepth();
  const uint64_t outBefore = server.outputRingDepth();
  const uint64_t underflowsBefore = server.underrunCount.load();
  const int64_t start = SteadyNowNs();
  if (reason == 3) {
    if (catchUpRenderer_ != nullptr) {
      catchUpRenderer_(server);
    } else {
      server.renderCatchUpBlock();
    }
  } else {
    renderBlock_(server);
  }
  const int64_t end = SteadyNowNs();
  // A take the block ended at its length limit restarts before the next block.
  if (song != nullptr) song->restart_takes_at_limit();
  ++blockTiming_.calls;
  ++blockTiming_.intervalCalls;

  const int64_t durationUs = (end - start) / 1000;
  SlowestBlockRecord& slowest = blockTiming_.slowest;
  if (durationUs >= slowest.durationUs) {
    slowest.callIndex = blockTiming_.calls;
    slowest.durationUs = durationUs;
    slowest.reason = reason;
    slowest.inDepthBefore = inBefore;
    slowest.inDepthAfter = server.inputRingDepth();
    slowest.outDepthBefore = outBefore;
    slowest.outDepthAfter = server.outputRingDepth();
    slowest.outUnderflowBefore = underflowsBefore;
    slowest.outUnderflowAfter = server.underrunCount.load();
    slowest.stages.clear = server.blockSetupMicros.load(std::memory_order_relaxed);
    slowest.stages.midi = server.blockMidiMicros.load(std::memory_order_relaxed);
    slowest.stages.tracks = server.blockTracksMicros.load(std::memory_order_relaxed);
    slowest.stages.layers = server.blockLayerMixMicros.load();
    slowest.stages.plugins = server.blockPluginMicros.load();
    slowest.stages.record = server.blockRecordMicros.load();
    slowest.stages.post = 0;
    slowest.stages.mix = server.blockHwMixMicros.load(std::memory_order_relaxed);
    slowest.stages.master = server.blockMasterMicros.load(std::memory_order_relaxed);
    slowest.trackId = server.slowestTrackId;
    slowest.trackUs = server.slowestTrackMicros;
    slowest.trackStages = TrackStageMicros{};
    if (song != nullptr && server.slowestTrackId >= 0) {
      const std::shared_ptr<const TrackSnapshot> tracks = song->get_track_snapshot();
      for (const Track* track : *tracks) {
        if (track == nullptr || track->id != server.slowestTrackId) continue;
        slowest.trackStages.setup = track->mixerStageMicros.load();
        slowest.trackStages.layers = track->layerStageMicros.load();
        slowest.trackStages.midi = track->midiStageMicros.load();
        slowest.trackStages.midiRoute = track->midiRouteStageMicros.load();
        slowest.trackStages.plugins = track->lastPluginMicros.load();
        slowest.trackStages.post = track->mixStageMicros.load();
        break;
      }
    }
    slowest.pluginTrackId = server.heaviestPluginTrackId;
    slowest.pluginSlot = server.heaviestPluginSlot;
    slowest.pluginUs = server.heaviestPluginMicros;
    slowest.masterPluginSlot = server.masterStatA;
    slowest.masterPluginUs = server.masterStatB;
  }

  if (song != nullptr) {
    SceneChangeTiming record;
    while (song->sceneChangeTimings.tryPop(record)) {
      if (blockTiming_.sceneChangeCount < BlockTimingCollector::kMaxSceneChanges) {
        blockTiming_.sceneChanges[blockTiming_.sceneChangeCount++] = record;
      } else {
        ++blockTiming_.sceneChangesDropped;
      }
    }
  }
}

void RenderPacer::clear() {
  transportStartLeadBoostUntil_ = 0;
  liveStartLeadBoostUntil_ = 0;
  deferredTransportStartPrefill_ = false;
  prefillDiagPending_ = false;
  prefill_ = PrefillBookkeeping{};
}

}  // namespace tw
