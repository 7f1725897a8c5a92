#include "core/loop/core_loop.h"

#include <sys/prctl.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include "runtime/core_wait.h"
#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/audio_output_gate.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_thread_priority.h"
#include "core/commands/cell_launch_operations.h"
#include "core/commands/track_id_follow.h"
#include "core/loop/core_dispatch.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history_apply.h"
#include "core/history/session_history_operations.h"
#include "core/commands/ui_snapshot_builders.h"
#include "core/commands/warp_state_commands.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "engine/output_block_wake.h"
#include "session/layers/layer.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr size_t kRunningBatchLimit = 256;
// Room for the longest batch of a running engine, so that taking one neither allocates nor
// frees; only a stopped engine's batch, which takes all that is queued, may outgrow it.
constexpr size_t kBatchReserve = kRunningBatchLimit;
constexpr int64_t kTransportPublishIntervalNs = 50 * kMs;
constexpr int64_t kCellRefreshIntervalNs = 50 * kMs;
constexpr int64_t kTempoSettleNs = 150 * kMs;
constexpr double kTempoTolerance = 0.01;
constexpr int64_t kIdleSleepNs = 2 * kMs;
// The longest idle wait: a bound for anything that changes without waking the loop.
constexpr int64_t kIdleWaitLimitNs = 100 * kMs;
constexpr unsigned long kTimerSlackNs = 10'000;
constexpr size_t kSmallBufferPublishLimit = 2;
constexpr uint64_t kSmallBufferPublishFrames = 64;

bool EndsBatch(uint16_t alternative, bool engineRunning, size_t batchSize) {
  if (alternative == kCoreCommandAlternative<cmd::TransportStop>) return true;
  if (!engineRunning) return false;
  return batchSize >= kRunningBatchLimit || alternative == kCoreCommandAlternative<cmd::RequestLayerWaveform> ||
         alternative == kCoreCommandAlternative<cmd::PluginParameterEdit> ||
         alternative == kCoreCommandAlternative<cmd::CellSetStopButton>;
}

bool IsCountedRecording(const Track* t) { return t->isRecording.load() && !t->is_record_monitor(); }

}  // namespace

CoreLoop::CoreLoop(CoreThread& core) : core_(core), history_(*this), coalescing_(kRunningBatchLimit) {
  // Records dropped from this run's history free what they retain.
  InstallSessionHistoryDiscarders();
  const int64_t now = core_.clock().nowNs();
  core_.renderPacer_.beginRun();
  core_.midiClockOutput_.reset(now);
  core_.coreDiagnostics_.beginRun(CoreSchedulingRecord{}, now);
  // Made and written whole before the first pass: reserved room alone is backed only where a
  // pass first writes it, and a fault there falls on the core (the first full batch is a row of
  // takes asked for at once).
  batch_.resize(kBatchReserve);
  batch_.clear();
  live_.resize(kBatchReserve);
  live_.clear();
  // This thread runs the passes (the core thread, or a test standing in for it).
  AudioServer::SetHoldPreparerForThisThread(this);
}

CoreLoop::~CoreLoop() {
  // Input lost in the run's last report interval (a session change ends the run) is logged as the
  // page was told of it.
  core_.coreDiagnostics_.endRun(core_.audioServer());
  AudioServer::SetHoldPreparerForThisThread(nullptr);
  SetCoreWaitThread(false);
  // Whatever a pass left in the batch (an exception mid-dispatch) is released with the run.
  for (CoreCommand& command : batch_) ReleaseCoreCommand(command);
  // Waiting quantize-mode changes give their prepared pools back to the song.
  for (PendingQuantizeModeChange& change : pendingQuantizeModes_) ReleasePreparedQModeGrowth(core_.song(), change.growth);
  // The history goes with the run; left set, the flag would keep the clip pool from ever being
  // purged again.
  core_.historyReferencesClips.store(false, std::memory_order_release);
}

void CoreLoop::setUpThread() {
  // No apartment to enter on this platform; the line keeps the start-up log comparable.
  TW_LOG(2, 2) << "[DIAG] CoreThreadCOMInit result=0x0 initialized=1\n";
  // The thread takes its priority from the audio callback's (one step below a real-time
  // callback, else normal) and follows it from pass to pass; the results are reported under the
  // scheduling record's keys. Power throttling needs nothing here; in place of a timer
  // resolution the thread asks for a small timer slack, so that the paced wait's sleeps end
  // close to their deadline even without real-time priority.
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  // The waits this thread sits in are recorded, so that a long gap names the one it sat in.
  SetCoreWaitThread(true);
  scheduling_.highQos = 1;
  scheduling_.highQosReadback = 1;
  scheduling_.qosControlMask = 1;
  scheduling_.timer1ms = 1;
  scheduling_.qpcFrequency = 1'000'000'000;
  followsCallbackPriority_ = true;
  priority_.follow(core_.audioServer(), scheduling_);
  _mm_setcsr(_mm_getcsr() | 0x8040);
  core_.coreDiagnostics_.beginRun(scheduling_, core_.clock().nowNs());
  core_.coreDiagnostics_.updateScheduling(scheduling_, priority_.besideReportedCallback());
}

void CoreLoop::followCallbackPriority_() {
  if (!followsCallbackPriority_ || !priority_.follow(core_.audioServer(), scheduling_)) return;
  core_.coreDiagnostics_.updateScheduling(scheduling_, priority_.besideReportedCallback());
}

bool CoreLoop::noteStandInOnce(uint16_t alternative) {
  if (alternative >= standInLogged_.size() || standInLogged_.test(alternative)) return false;
  standInLogged_.set(alternative);
  return true;
}

bool CoreLoop::hasSong() const { return core_.song() != nullptr; }

uint64_t CoreLoop::projectSessionGeneration() const {
  Song* song = core_.song();
  return song ? song->projectSessionGeneration.load() : 0;
}

void CoreLoop::bumpEditRevision(const SessionHistoryAction& record) {
  if (Song* song = core_.song()) MarkRecordCellsEdited(*song, record);
}

void CoreLoop::bumpEditRevisionOutsideCells() {
  if (Song* song = core_.song()) song->bump_edit_revision_outside_cells();
}

int64_t CoreLoop::steadyNowNs() const { return core_.clock().nowNs(); }

int32_t CoreLoop::masterClipId() const {
  Song* song = core_.song();
  return song ? song->masterClipId : -1;
}

double CoreLoop::songBpm() const {
  Song* song = core_.song();
  return song ? song->get_bpm() : 0.0;
}

double CoreLoop::songBaseTempo() const {
  Song* song = core_.song();
  return song ? song->songTempo : 0.0;
}

void CoreLoop::refreshTrackState(int32_t trackId) noexcept { core_.markTrackStateDirty_(trackId); }

void CoreLoop::refreshSceneLayers(int32_t trackId, int32_t sceneId) noexcept {
  core_.markSceneLayersDirty_(trackId, sceneId);
}

void CoreLoop::setHistoryRetainsObjects(bool retains) {
  const bool before = core_.historyReferencesClips.exchange(retains, std::memory_order_acq_rel);
  // Clips kept only for the undo of a record that went (a deleted take's) are freed once the
  // batch is through: never in the middle of a command, which may be about to hand a clip that
  // looks unused to a record of its own.
  if (before && !retains) purgeClipsAfterBatch_ = true;
}

void CoreLoop::purgeClipsTheHistoryLetGo_() {
  if (!purgeClipsAfterBatch_) return;
  purgeClipsAfterBatch_ = false;
  Song* song = core_.song();
  if (!song || core_.historyReferencesClips.load(std::memory_order_acquire)) return;
  size_t before = 0;
  {
    std::lock_guard lock(song->structureMutex);
    before = song->clipPool.size();
  }
  const int32_t masterBefore = song->masterClipId;
  song->purge_unused_clips();
  {
    std::lock_guard lock(song->structureMutex);
    if (song->clipPool.size() == before) return;
  }
  TW_LOG(2, 2) << "[DIAG] ClipsFreedAfterHistoryRelease count=" << before - song->clipPool.size() << '\n';
  if (masterBefore >= 0 && song->masterClipId < 0) {
    const int32_t none = -1;
    PublishMasterClipChanged(&none);
  }
  MaterialEditMasterClipRepair(core_, "history-release");
  PublishClipsPool();
}

void CoreLoop::beforeHold() {
  // A command is about to hold the engine: the hold starts with the whole lead to play from, so
  // that an edit shorter than the lead is never heard.
  if (!core_.deferredTransportStopBusy()) {
    core_.renderPacer_.keepLeadDuringBatch(core_.audioServer(), core_.song(), flags_);
  }
}

bool CoreLoop::engineRunning_() const {
  const AudioServer* audio = core_.audioServer();
  return audio && audio->engineEnabled.load(std::memory_order_acquire) != 0 &&
         audio->streamActive.load(std::memory_order_acquire) != 0 &&
         audio->engineHeld.load(std::memory_order_acquire) == 0;
}

bool CoreLoop::runPass() {
  const RefreshScope refreshes(*this);
  flags_ = PassFlags{};
  lastBatchSize_ = 0;

  // First, so that a pass head the loop reaches (parked or not) has followed the callback.
  followCallbackPriority_();
  // A parked loop does nothing else until the save that parked it lets it go.
  if (core_.suspendRequested.load(std::memory_order_acquire)) {
    parkWhileSuspendRequested_();
    return true;
  }
  const int64_t now = core_.clock().nowNs();
  core_.coreDiagnostics_.sampleForeground(now);
  {
    CoreDiagnosticsInputs inputs;
    inputs.nowNs = now;
    inputs.audioServer = core_.audioServer();
    inputs.song = core_.song();
    inputs.engineRunning = engineRunning_();
    inputs.sleptNs = core_.renderPacer_.takeSleptNs();
    inputs.wakeLateNs = core_.renderPacer_.takeWakeLateNs();
    core_.coreDiagnostics_.observePass(inputs);
  }
  if (IsAppShuttingDown()) {
    TW_LOG(2, 2) << "[SHUTDOWN] CoreThread cancelling deferred work\n";
    core_.running.store(false, std::memory_order_release);
    core_.clearDeferredState_();
    return false;
  }
  // The history state goes out once, after the pass, however many records its commands made;
  // the guard also ends the pass when a step throws.
  struct HistoryPass {
    SessionHistory& history;
    explicit HistoryPass(SessionHistory& h) : history(h) { history.beginPass(); }
    ~HistoryPass() { history.endPass(); }
    HistoryPass(const HistoryPass&) = delete;
    HistoryPass& operator=(const HistoryPass&) = delete;
  };
  std::optional<HistoryPass> historyPass(std::in_place, history_);
  housekeeping_();
  tempoWatch_();
  commitOneQuantizeModeChange_();
  if (firstPass_) {
    firstPass_ = false;
    publishFirstPassState_();
  }
  transportMirror_(false);
  takeCommands_();
  dispatchBatch_();
  followAudioOutput_();
  purgeClipsTheHistoryLetGo_();
  refreshPlayingCells_();
  flushDirtyLists_();
  if (!core_.deferredTransportStopBusy()) {
    FollowRenumberedTracks(core_, *this);
    core_.flushPendingLayerPlaybackPhaseAcks_();
    const std::shared_ptr<const EngineTrackList> engineTracks = engineTracks_();
    core_.processPendingPluginWork_(*this, pacingContext_(engineTracks.get()));
  }
  renderAndDeferredStop_();
  core_.fillPdcRouteSnapshot_();
  historyPass.reset();
  idleWait_();
  return true;
}

void CoreLoop::parkWhileSuspendRequested_() {
  core_.suspendAcknowledged.store(true, std::memory_order_release);
  // The request is read before its number is acknowledged: once acknowledged, the loop only
  // leaves when that request is cleared (or the thread stops).
  while (core_.suspendRequested.load(std::memory_order_acquire) && core_.running.load(std::memory_order_acquire)) {
    core_.suspendAcknowledgedSerial.store(core_.suspendRequestSerial.load(std::memory_order_acquire),
                                          std::memory_order_release);
    core_.clock().sleepForNs(kMs);
  }
  core_.suspendAcknowledged.store(false, std::memory_order_release);
}

void CoreLoop::housekeeping_() {
  Song* song = core_.song();
  if (!song || core_.deferredTransportStopBusy()) return;
  song->reap_removed_tracks();
  // Also for blocks the pacing did not render (a prefill, a command's own render).
  song->restart_takes_at_limit();
  const std::shared_ptr<const TrackSnapshot> tracks = song->get_track_snapshot();
  for (Track* track : *tracks) {
    if (track) track->service_layer_record_pools();
  }
}

void CoreLoop::tempoWatch_() {
  Song* song = core_.song();
  if (!song) return;
  const double tempo = song->get_bpm();
  if (!std::isfinite(tempo) || tempo <= 0.0) return;
  const int64_t now = core_.clock().nowNs();
  if (core_.lastSeenTempo < 0.0) {
    core_.lastSeenTempo = tempo;
    core_.lastAppliedTempo = tempo;
  } else if (std::fabs(tempo - core_.lastSeenTempo) > kTempoTolerance) {
    core_.lastSeenTempo = tempo;
    core_.tempoChangedAt = now;
  } else if (std::fabs(tempo - core_.lastAppliedTempo) > kTempoTolerance &&
             now - core_.tempoChangedAt >= kTempoSettleNs) {
    core_.requestWarpRendersAfterTempoChange_();
  }
}

void CoreLoop::commitOneQuantizeModeChange_() {
  Song* song = core_.song();
  if (!song || pendingQuantizeModes_.empty()) return;
  FollowRenumberedTracks(core_, *this);
  std::lock_guard lock(song->structureMutex);
  for (size_t i = 0; i < pendingQuantizeModes_.size(); ++i) {
    const Track* track = song->get_track_by_id(pendingQuantizeModes_[i].trackId);
    if (track && IsTrackLaunchBusy(*track)) continue;
    PendingQuantizeModeChange change = std::move(pendingQuantizeModes_[i]);
    pendingQuantizeModes_.erase(pendingQuantizeModes_.begin() + static_cast<std::ptrdiff_t>(i));
    CommitTrackQuantizeModeCore(core_, *this, std::move(change), false);
    flags_.workDone = true;
    return;
  }
}

void CoreLoop::publishFirstPassState_() {
  IAudioConfig* config = core_.audioConfig();
  if (config && AcquireUiEventBus()) {
    AudioEngineConfig engine;
    engine.sampleRate = config->getSampleRate();
    engine.framesPerBuffer = config->getFramesPerBuffer();
    engine.latencyMs = 0.0;
    engine.inputChannels = 0;
    engine.outputChannels = 0;
    engine.hasSelectedDevice = false;
    PublishAudioEngineConfig(engine);

    AudioDeviceSelection selection;
    selection.inputChannels = config->getInputChannelCount();
    selection.outputChannels = config->getOutputChannelCount();
    selection.sampleRate = config->getSampleRate();
    selection.framesPerBuffer = config->getFramesPerBuffer();
    selection.hostApi = config->getHostApiName();
    selection.inputDevice = config->getSelectedInputName();
    selection.outputDevice = config->getSelectedOutputName();
    PublishAudioDeviceSelection(selection);
  }
  publishSessionSnapshot(core_.song(), core_.audioServer());
}

void CoreLoop::transportMirror_(bool forcePlayingOff) {
  Song* song = core_.song();
  if (!song) return;
  int32_t bar = 0;
  int32_t beat = 0;
  int32_t eighth = 0;
  double phase = 0.0;
  if (const Metro* metro = song->metro) {
    // The metronome keeps the bar count and the bar phase; beat and eighth follow from the phase
    // of a four-beat bar.
    bar = metro->barCounter.load(std::memory_order_acquire);
    phase = metro->barPhase.load(std::memory_order_acquire);
    const double clamped = std::isfinite(phase) ? std::min(std::max(phase, 0.0), 0.999999) : 0.0;
    beat = static_cast<int32_t>(clamped * 4.0);
    eighth = static_cast<int32_t>(clamped * 8.0);
  }
  const bool countersChanged = bar != publishedBar_ || beat != publishedBeat_ || eighth != publishedEighth_;
  if (countersChanged) {
    const int32_t previousBeat = publishedBeat_;
    song->transportCounters[0] = bar;
    song->transportCounters[1] = beat;
    song->transportCounters[2] = eighth;
    if (beat != previousBeat && previousBeat >= 0) song->advance_scene_chain();
    publishedBar_ = bar;
    publishedBeat_ = beat;
    publishedEighth_ = eighth;
  }
  if (phase != publishedPhase_) {
    song->transportPosition = phase;
    publishedPhase_ = phase;
  }
  const int64_t now = core_.clock().nowNs();
  if (!forcePlayingOff && !countersChanged && now - lastTransportPublishNs_ < kTransportPublishIntervalNs) return;

  TransportChanged record;
  bool anyPlaying = false;
  bool anyRecording = false;
  const std::shared_ptr<const TrackSnapshot> tracks = song->get_track_snapshot();
  for (const Track* track : *tracks) {
    if (!track) continue;
    anyPlaying = anyPlaying || track->isPlaying.load();
    anyRecording = anyRecording || IsCountedRecording(track);
  }
  record.playing = !forcePlayingOff && (song->transportRunning.load() || anyPlaying || anyRecording);
  record.paused = song->playState.load(std::memory_order_acquire) == PlayState::kStopping;
  record.recording = anyRecording;
  record.bar = bar;
  record.beat = beat;
  record.eighth = eighth;
  record.phase = phase;
  record.bpm = song->get_bpm();
  record.transportEpoch = song->engine_transport_epoch();
  if (const AudioServer* audio = core_.audioServer()) {
    record.positionFrames = audio->streamFramePosition.load(std::memory_order_acquire);
    const double rate = audio->sampleRate.load();
    record.positionSeconds = rate > 0.0 ? static_cast<double>(record.positionFrames) / rate : 0.0;
  }
  PublishTransportChanged(record);
  lastTransportPublishNs_ = now;
}

void CoreLoop::takeCommands_() {
  batch_.clear();
  live_.clear();
  coalescing_.clear();
  if (core_.deferredTransportStopBusy()) return;
  const bool running = engineRunning_();
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  if (!bus) return;
  CoreCommand command;
  for (;;) {
    core_.commandsTakenNotApplied.fetch_add(1, std::memory_order_acq_rel);
    if (!bus->tryPop(command)) {
      core_.commandsTakenNotApplied.fetch_sub(1, std::memory_order_acq_rel);
      break;
    }
    const size_t index = batch_.size();
    uint64_t key = 0;
    if (coreCommandCoalescingKey(command, key)) {
      // A running engine's batch ends before its run outgrows the room; a stopped engine's batch
      // takes everything queued, and its table grows (nothing plays then).
      if (coalescing_.full()) {
        if (running) {
          coalescing_.clear();
        } else {
          coalescing_.grow();
        }
      }
      const size_t earlier = coalescing_.remember(key, index);
      if (earlier != CoalescingTable::kNone) live_[earlier] = 0;
    } else {
      // A command without a key ends the run: nothing is merged across it.
      coalescing_.clear();
    }
    const uint16_t alternative = command.alternative();
    batch_.push_back(command);
    live_.push_back(1);
    command = CoreCommand{};
    if (EndsBatch(alternative, running, batch_.size())) break;
  }
  lastBatchSize_ = batch_.size();
}

void CoreLoop::dispatchBatch_() {
  // The batch stays pending for the recovery checkpoint until all of it was applied (or
  // released), even when a command throws.
  struct Applied {
    std::atomic<uint32_t>& count;
    uint32_t n;
    ~Applied() {
      if (n != 0) count.fetch_sub(n, std::memory_order_acq_rel);
    }
  } applied{core_.commandsTakenNotApplied, static_cast<uint32_t>(batch_.size())};
  if (batch_.empty()) return;
  flags_.workDone = true;
  Song* song = core_.song();
  CoreDispatchContext ctx{core_, *this, song, engineRunning_()};
  size_t i = 0;
  for (; i < batch_.size(); ++i) {
    CoreCommand& command = batch_[i];
    if (!live_[i]) {
      core_.coalescedCommandCount.fetch_add(1, std::memory_order_relaxed);
      RetireCoreCommand(command);
      continue;
    }
    if (const auto* load = command.getIf<cmd::TrackLoadPlugin>(); load && !load->projectRestore) {
      if (song) song->bump_edit_revision_outside_cells();
      if (!history_.redoStack().empty()) history_.clearRedoStack();
    }
    // The command before may have renumbered the tracks that waiting records name.
    FollowRenumberedTracks(core_, *this);
    CoreDispatchResult result = CoreDispatchResult::kDone;
    history_.noteSessionBeforeCommand();
    try {
      result = DispatchCoreCommand(ctx, command);
    } catch (const std::exception& e) {
      TW_LOG(1, 1) << "[UI->Core] " << CoreCommandAlternativeName(command.alternative())
                   << " failed: " << e.what() << '\n';
    }
    history_.forgetSessionBeforeCommand();
    // What the command carried is freed off this thread, with whatever its handler left in it.
    RetireCoreCommand(command);
    if (result == CoreDispatchResult::kLeaveBatch && ctx.engineRunning) {
      ++i;
      break;
    }
    // A long batch can outlast the blocks rendered ahead; the render goes on between commands
    // (after the last one the pass renders anyway; a transport stop in progress renders in its
    // own steps).
    if (i + 1 < batch_.size() && !core_.deferredTransportStopBusy()) {
      core_.renderPacer_.keepLeadDuringBatch(core_.audioServer(), song, flags_);
    }
  }
  for (; i < batch_.size(); ++i) RetireCoreCommand(batch_[i]);
  batch_.clear();
  live_.clear();
}

void CoreLoop::followAudioOutput_() {
  const bool missing = IsAudioOutputMissing(core_.audioServer());
  if (missing && !audioOutputMissing_) {
    CoreDispatchContext ctx{core_, *this, core_.song(), engineRunning_()};
    if (StopPlaybackWithoutAudioOutput(ctx)) flags_.workDone = true;
  }
  audioOutputMissing_ = missing;
}

void CoreLoop::refreshPlayingCells_() {
  Song* song = core_.song();
  if (!song || song->playState.load(std::memory_order_acquire) != PlayState::kPlaying) return;
  const int64_t now = core_.clock().nowNs();
  if (now < nextCellRefreshNs_) return;
  nextCellRefreshNs_ = now + kCellRefreshIntervalNs;
  const uint64_t epoch = song->engine_transport_epoch();
  const std::shared_ptr<const TrackSnapshot> tracks = song->get_track_snapshot();
  for (Track* track : *tracks) {
    if (!track || !track->isPlaying.load()) continue;
    const int32_t sceneIndex = track->currentSceneIndex;
    if (sceneIndex < 0 || static_cast<size_t>(sceneIndex) >= track->scenes.size()) continue;
    Scene* cell = track->scenes[static_cast<size_t>(sceneIndex)];
    if (!cell) continue;
    for (Layer* layer : cell->layers) {
      const bool warpedAndPlaying = layer && !layer->slotFree && (layer->clip || layer->midi) && layer->WarpEnabled &&
                                    layer->playing;
      if (!warpedAndPlaying) continue;
      if (layer->take_phase_snapshot_change(epoch)) core_.markSceneLayersDirty_(track->id, sceneIndex);
    }
  }
}

void CoreLoop::flushDirtyLists_() {
  if (core_.deferredTransportStopBusy()) return;
  Song* song = core_.song();
  const AudioServer* audio = core_.audioServer();
  const bool smallBuffers = engineRunning_() && audio && audio->framesPerBuffer.load() <= kSmallBufferPublishFrames;
  const size_t limit = smallBuffers ? kSmallBufferPublishLimit : std::numeric_limits<size_t>::max();

  DirtyKeyQueue& tracks = core_.pendingTrackStateDirty;
  for (size_t published = 0; published < limit && !tracks.empty(); ++published) {
    core_.publishTrackState_(TrackIdOfDirtyKey(tracks.pop()));
  }

  // One round over the cells queued when the flush began: a cell whose playback snapshots are
  // not current yet goes to the back for a later pass.
  DirtyKeyQueue& cells = core_.pendingSceneLayersDirty;
  size_t published = 0;
  const size_t round = cells.size();
  for (size_t visited = 0; visited < round && published < limit; ++visited) {
    const uint64_t key = cells.pop();
    const auto trackId = static_cast<int32_t>(static_cast<uint32_t>(key >> 32));
    const auto sceneId = static_cast<int32_t>(static_cast<uint32_t>(key));
    if (!CellLayersReadyToPublish(song, core_.audioServer(), trackId, sceneId)) {
      cells.push(key);
      continue;
    }
    PublishSceneLayersNotice(trackId, sceneId, true);
    ++published;
  }
}

std::shared_ptr<const EngineTrackList> CoreLoop::engineTracks_() const {
  const Song* song = core_.song();
  return song ? song->engine_track_snapshot() : nullptr;
}

PacingContext CoreLoop::pacingContext_(const EngineTrackList* liveTracks) {
  PacingContext ctx{core_.clock()};
  ctx.audioServer = core_.audioServer();
  ctx.song = core_.song();
  ctx.midiServer = core_.midiServer();
  ctx.liveTracks = liveTracks;
  ctx.pendingPluginLoads = !core_.pendingPluginLoads.empty();
  for (const PendingPluginLoad& load : core_.pendingPluginLoads) {
    ctx.anyPendingLoadIsDeferredRestore = ctx.anyPendingLoadIsDeferredRestore || load.projectRestore;
  }
  ctx.deferredStopActiveOrAwaitingPublication = core_.deferredTransportStopBusy();
  ctx.preparedProjectRestoreLayers = &core_.preparedProjectRestoreLayers;
  return ctx;
}

void CoreLoop::renderAndDeferredStop_() {
  AudioServer* audio = core_.audioServer();
  CoreClock& clock = core_.clock();
  RenderPacer& pacer = core_.renderPacer_;
  DeferredTransportStopState& stop = core_.deferredStop_;
  const std::shared_ptr<const EngineTrackList> engineTracks = engineTracks_();
  const PacingContext ctx = pacingContext_(engineTracks.get());
  const double sampleRate = audio ? audio->sampleRate.load() : 0.0;
  const uint64_t framesPerBuffer = audio ? audio->framesPerBuffer.load() : 0;
  const bool running = engineRunning_() && sampleRate > 0.0 && framesPerBuffer > 0;

  // Every pass, so that the pacing notices the engine stopping and re-bases when it restarts.
  pacer.runPacingStep(ctx, core_.midiClockOutput_, flags_);
  if (running) {
    const int64_t now = clock.nowNs();
    if (flags_.rendered) stop.lastRenderTime = now;
    const bool busy = core_.deferredTransportStopBusy();
    if (busy && now - stop.lastRenderTime >= DeferredStopStallLimitNs(sampleRate, framesPerBuffer)) {
      // The engine claims to run but no block was rendered for twice the full ring's play time
      // (a stalled callback leaves the ring full): waiting longer would hold every command.
      TW_LOG(1, 1) << "[DIAG] TransportStopDeferred stalled noRenderUs=" << (now - stop.lastRenderTime) / 1000
                   << " outDepth=" << (audio ? audio->outputRingDepth() : 0) << '\n';
      core_.stepDeferredTransportStop_(flags_.rendered, 0);
      finishDeferredStop_(false, pacer.targetLead());
      flags_.workDone = true;
    } else if (busy) {
      const uint64_t before = stop.resetTracks + stop.deletedQueues;
      const bool completed = core_.stepDeferredTransportStop_(flags_.rendered, 1);
      if (completed || stop.resetTracks + stop.deletedQueues != before) flags_.workDone = true;
      finishDeferredStop_(true, pacer.targetLead());
    }
    pacer.emitPendingTransportStartPrefillDiag_(flags_.rendered);
    CoreDiagnosticsInputs inputs;
    inputs.nowNs = clock.nowNs();
    inputs.audioServer = audio;
    inputs.song = core_.song();
    inputs.engineRunning = true;
    inputs.renderedThisPass = flags_.rendered;
    inputs.deadlineLatenessUs = pacer.deadlineLatenessUs();
    inputs.blockTiming = &pacer.blockTiming();
    core_.coreDiagnostics_.periodic(inputs);
    pacer.pacedWait(ctx, flags_);
    return;
  }
  if (core_.deferredTransportStopBusy()) {
    core_.stepDeferredTransportStop_(false, 0);
    finishDeferredStop_(false, 0);
    flags_.workDone = true;
  }
}

void CoreLoop::finishDeferredStop_(bool gated, uint64_t targetLead) {
  const AudioServer* audio = core_.audioServer();
  const uint64_t depth = audio ? audio->outputRingDepth() : 0;
  if (!core_.publishDeferredTransportStopCompletion_(gated, flags_.rendered, depth, targetLead)) return;
  flags_.workDone = true;
  Song* song = core_.song();
  if (!song) return;
  {
    const std::shared_ptr<const TrackSnapshot> tracks = song->get_track_snapshot();
    for (const Track* track : *tracks) {
      if (track) core_.markSceneLayersDirty_(track->id, track->currentSceneIndex);
    }
  }
  transportMirror_(true);
  std::lock_guard lock(song->structureMutex);
  for (const Track* track : song->tracks) {
    if (track) core_.markTrackStateDirty_(track->id);
  }
}

bool CoreLoop::waitingWorkPending_() const {
  // Work a pass takes up again by itself, without a command: a short idle sleep keeps it moving.
  return !pendingQuantizeModes_.empty() || purgeClipsAfterBatch_ || core_.deferredTransportStopBusy() ||
         !core_.pendingTrackStateDirty.empty() || !core_.pendingSceneLayersDirty.empty() ||
         !core_.pendingLayerPlaybackPhaseAcks.empty() || !core_.pendingPluginLoads.empty() ||
         !core_.pendingPluginGuiOpens.empty() || !core_.preparedProjectRestoreLayers.empty() ||
         core_.pendingProjectRestorePrepared.load(std::memory_order_acquire) ||
         core_.pdcSnapshotState.load(std::memory_order_acquire) == 1;
}

int64_t CoreLoop::nextDueNs_(int64_t now) const {
  if (waitingWorkPending_()) return now + kIdleSleepNs;
  int64_t due = now + kIdleWaitLimitNs;
  if (const Song* song = core_.song()) {
    due = std::min(due, lastTransportPublishNs_ + kTransportPublishIntervalNs);
    if (song->playState.load(std::memory_order_acquire) == PlayState::kPlaying) {
      due = std::min(due, nextCellRefreshNs_);
    }
    if (core_.lastSeenTempo >= 0.0 && std::fabs(core_.lastSeenTempo - core_.lastAppliedTempo) > kTempoTolerance) {
      due = std::min(due, core_.tempoChangedAt + kTempoSettleNs);
    }
  }
  return std::max(due, now);
}

void CoreLoop::idleWait_() {
  if (engineRunning_() || flags_.workDone) return;
  // Sleeps until the next work falls due (the transport publication at the latest) or something
  // wakes the loop: a command posted, the stream starting, a stop or a park asked for. Each of
  // those bumps the word after its change, so one that lands after `seen` was read ends the
  // sleep at once.
  CoreClock& clock = core_.clock();
  WakeWord& wake = CoreIdleWake();
  const uint32_t seen = wake.value();
  if (core_.commandsPending() || engineRunning_()) return;
  clock.sleepUntilNs(nextDueNs_(clock.nowNs()), &wake, seen);
}

}  // namespace tw
