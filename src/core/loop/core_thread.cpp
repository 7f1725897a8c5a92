/*
 * Starts, parks, stops and joins the one thread that runs CoreLoop passes, and owns the deferred
 * work that outlives a pass. Control runs through two handshakes: the running flag, which the loop
 * tests before each pass, and a numbered suspend request that a parked loop acknowledges. After
 * changing either, the caller bumps the idle wake so that a waiting loop notices. The deferred
 * lists have no lock, so the full clear in stop and join comes after the thread has been joined.
 * Marks for the page go through the dirty lists, with a full refresh as the fallback when a list
 * has no room.
 */
#include "core/loop/core_thread.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>

#include "runtime/log.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "core/commands/audio_import_decoder.h"
#include "core/history/history_record_retirement.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_loop.h"
#include "core/commands/ui_snapshot_builders.h"
#include "dsp/warp/layer_warp_render_service.h"
#include "engine/audio_server.h"
#include "engine/output_block_wake.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"

namespace tw {

namespace {

// 2 s in nanoseconds; with the 1 ms poll below, waitForSuspended looks about 2000 times at most
// before it gives up.
constexpr int64_t kSuspendWaitNs = 2'000'000'000;
constexpr int64_t kSuspendPollNs = 1'000'000;

// The default thread starter. std::thread throws std::system_error when no thread can be created,
// which resumePreservingDeferredState catches.
std::thread StartStdThread(std::function<void()> body) { return std::thread(std::move(body)); }

// A record the page is owed that its list has no room for is not dropped: the page's full
// refresh, built on the UI thread, brings every track and cell up to date. Logged once per
// overflow run.
void AskForFullRefresh(DirtyKeyQueue::Push pushed, bool& overflowing, const char* list) {
  if (pushed != DirtyKeyQueue::Push::kFull) {
    // Only a key that really went in ends the overflow run. A key that was already queued proves
    // nothing about room, so it leaves the flag as it was.
    if (pushed == DirtyKeyQueue::Push::kQueued) overflowing = false;
    return;
  }
  // Stored on every refused push, before the test for the log line: the UI thread may have taken
  // the earlier request already, and this record would then be missing from its refresh.
  CoarseFullRefreshPending.store(1, std::memory_order_release);
  if (overflowing) return;
  overflowing = true;
  TW_LOG(1, 1) << "[DIAG] PendingUiSnapshotFull list=" << list << " fallback=coarse-full-refresh\n";
}

}  // namespace

CoreThread::CoreThread(Song* song, AudioServer* audioServer, MidiServer* midiServer)
    : CoreThread(song, audioServer, midiServer, SystemCoreClock()) {}

// The clock is kept by reference and also handed to the audio server, so it must outlive this
// object. The audio server may be null; the thread itself starts only with
// resumePreservingDeferredState.
CoreThread::CoreThread(Song* song, AudioServer* audioServer, MidiServer* midiServer, CoreClock& clock)
    : song_(song),
      audioServer_(audioServer),
      audioConfig_(audioServer),
      midiServer_(midiServer),
      clock_(clock),
      threadStarter_(&StartStdThread),
      warpRenderService_(std::make_unique<warp::LayerWarpRenderService>()),
      audioImportDecoder_(std::make_unique<AudioImportDecoder>()) {
  // The blocks this loop renders take their time from its clock.
  if (audioServer_ != nullptr) audioServer_->setBlockClock(&clock_);
  // Made here, on the thread that builds the core: made on first use, they would allocate on it.
  PrepareHistoryRecordRetirement();
  // Room for the editors of every slot of a chain opening at once, so that a load linked on this
  // thread queues its editor's opening without allocating.
  pendingPluginGuiOpens.reserve(kPendingGuiOpenRoom);
}

// The loop must have ended before the decoder and the warp service go, since its passes can reach
// both. The server's block clock is taken back only if it is still this core's, so that a clock
// set by someone else since stays in place.
CoreThread::~CoreThread() {
  stop();
  if (audioServer_ != nullptr && audioServer_->blockClock() == &clock_) audioServer_->setBlockClock(nullptr);
  audioImportDecoder_.reset();
  warpRenderService_.reset();
}

bool CoreThread::resumePreservingDeferredState() {
  TW_LOG(1, 1) << "[DIAG] CoreThreadResume begin running=" << (isRunning() ? 1 : 0)
               << " joinable=" << (thread_.joinable() ? 1 : 0) << '\n';
  // The exchange lets just one of two simultaneous callers go on to start a thread. The flag has
  // to be set before the thread exists, because loop() leaves at once when it finds it cleared.
  if (running.exchange(true, std::memory_order_acq_rel)) {
    TW_LOG(1, 1) << "[DIAG] CoreThreadResume skipped alreadyRunning=1\n";
    return true;
  }
  preparedProjectRestoreLayers.clear();
  foregroundWatch_.start();
  // A thread that left by itself (shutdown seen, or a requestStop without a join) is joined
  // here: assigning over a joinable thread would end the process.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  reclaimer_.start();
  try {
    thread_ = threadStarter_([this] { loop(); });
  } catch (const std::exception& e) {
    // Left set, the flag would make every later resume a no-op while no thread runs.
    running.store(false, std::memory_order_release);
    TW_LOG(1, 1) << "[DIAG] CoreThreadResume failed error=" << e.what() << '\n';
    return false;
  }
  TW_LOG(1, 1) << "[DIAG] CoreThreadResume end\n";
  return true;
}

void CoreThread::stop() {
  TW_LOG(1, 1) << "[DIAG] CoreThreadStop begin running=" << (isRunning() ? 1 : 0)
               << " joinable=" << (thread_.joinable() ? 1 : 0) << '\n';
  running.store(false, std::memory_order_release);
  // Bumped after the flag is cleared, so that a loop woken from its idle wait finds running false
  // instead of waiting again.
  CoreIdleWake().bump();
  if (thread_.joinable()) {
    // A thread cannot join itself. The loop still leaves because running is cleared, but the
    // deferred work stays and the thread remains joinable until another thread collects it.
    if (thread_.get_id() == std::this_thread::get_id()) {
      TW_LOG(1, 1) << "[DIAG] CoreThreadStop refused: called from the core thread\n";
      return;
    }
    thread_.join();
  }
  foregroundWatch_.stop();
  // What the loop's last passes let go of (its history with it) is freed before the session it
  // came from is reset.
  reclaimer_.stop();
  TW_LOG(1, 1) << "[DIAG] CoreThreadStop joined\n";
  clearDeferredState_();
  TW_LOG(1, 1) << "[DIAG] CoreThreadStop end\n";
}

bool CoreThread::suspendPreservingDeferredState() {
  TW_LOG(1, 1) << "[DIAG] CoreThreadSuspend begin running=" << (isRunning() ? 1 : 0)
               << " joinable=" << (thread_.joinable() ? 1 : 0) << '\n';
  const bool wasRunning = running.exchange(false, std::memory_order_acq_rel);
  CoreIdleWake().bump();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // Still joinable here means the call came from the core thread, whose current pass may yet hand
  // over objects to be freed, so the reclaimer keeps running.
  if (!thread_.joinable()) reclaimer_.stop();
  TW_LOG(1, 1) << "[DIAG] CoreThreadSuspend end wasRunning=" << (wasRunning ? 1 : 0) << '\n';
  return wasRunning;
}

bool CoreThread::waitForSuspended() {
  if (!isRunning()) return true;
  // fetch_add returns the old value, so the request's own number is one more: with the counter at
  // 4, this request is 5, and a late acknowledgement of 4 does not count. The number is raised
  // before the flag, so a loop that sees the flag can see the number too.
  const uint64_t serial = suspendRequestSerial.fetch_add(1, std::memory_order_acq_rel) + 1;
  suspendRequested.store(true, std::memory_order_release);
  CoreIdleWake().bump();
  const int64_t start = clock_.nowNs();
  auto acknowledged = [&] { return suspendAcknowledgedSerial.load(std::memory_order_acquire) == serial; };
  while (isRunning() && !acknowledged()) {
    if (clock_.nowNs() - start >= kSuspendWaitNs) break;
    clock_.sleepForNs(kSuspendPollNs);
  }
  // Asked once more because the acknowledgement may arrive just as the time runs out. On success
  // the request stays set and the loop stays parked until clearSuspendRequest.
  if (!acknowledged()) {
    suspendRequested.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void CoreThread::clearSuspendRequest() { suspendRequested.store(false, std::memory_order_release); }

// Does not wait: the thread object stays joinable until join, stop, a suspend or the next resume
// collects it.
void CoreThread::requestStop() {
  running.store(false, std::memory_order_release);
  CoreIdleWake().bump();
}

// Does not clear running itself, so without an earlier requestStop it blocks until the loop leaves
// for a reason of its own. With no thread to join it still clears the deferred work and returns
// true.
bool CoreThread::join() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      TW_LOG(1, 1) << "[DIAG] CoreThreadJoin refused: called from the core thread\n";
      return false;
    }
    thread_.join();
  }
  reclaimer_.stop();
  clearDeferredState_();
  return true;
}

void CoreThread::setPendingProjectRestorePrepared() {
  pendingProjectRestorePrepared.store(true, std::memory_order_release);
}

bool CoreThread::commandsPending() const {
  {
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    if (bus && bus->holdsUndelivered()) return true;
  }
  // Read after the bus: a command popped since is counted already.
  return commandsTakenNotApplied.load(std::memory_order_acquire) != 0;
}

void CoreThread::setThreadStarterForTesting(ThreadStarter starter) {
  threadStarter_ = starter ? std::move(starter) : ThreadStarter(&StartStdThread);
}

void CoreThread::setLoadSlotFoundEmptyHookForTesting(std::function<void()> hook) {
  loadSlotFoundEmptyHook_ = std::move(hook);
}

void CoreThread::loop() {
  try {
    // Lives on this thread's stack, so the undo history is released here before the thread ends,
    // and whoever joins the thread can count on it being gone.
    CoreLoop coreLoop(*this);
    coreLoop.setUpThread();
    if (!song_) return;
    while (running.load(std::memory_order_acquire)) {
      if (!coreLoop.runPass()) break;
    }
  } catch (const std::exception& e) {
    // Cleared so that isRunning tells the truth and a later resume starts a new thread instead of
    // reporting that one already runs.
    running.store(false, std::memory_order_release);
    TW_LOG(1, 1) << "[DIAG] core loop stopped by an exception: " << e.what() << '\n';
  }
}

void CoreThread::clearDeferredState_() {
  // The amounts are taken before anything is emptied, because the log line at the end reports what
  // was dropped.
  const size_t loads = pendingPluginLoads.size();
  const size_t prepared = preparedProjectRestoreLayers.size();
  const size_t trackDirty = pendingTrackStateDirty.size();
  const size_t cellDirty = pendingSceneLayersDirty.size();
  const size_t acks = pendingLayerPlaybackPhaseAcks.size();
  const bool restoreResume = pendingProjectRestorePrepared.load(std::memory_order_acquire);
  const bool prefill = renderPacer_.transportStartPrefillPending();
  const DeferredTransportStopState& stop = deferredStop_;
  // A stop counts as pending in any of its stages: under way, finished but not yet published, or
  // with queues left over.
  const bool stopPending = stop.active || stop.completionPending || !stop.deferredTransportStopQueues.empty();
  const size_t stopQueues = stop.deferredTransportStopQueues.size();
  const bool follow = followArmSelection.holdsAnything();

  if (loads == 0 && prepared == 0 && trackDirty == 0 && cellDirty == 0 && acks == 0 &&
      pendingPluginGuiOpens.empty() && !restoreResume && !prefill && !stopPending && !follow) {
    return;
  }

  pendingPluginLoads.clear();
  preparedProjectRestoreLayers.clear();
  pendingPluginGuiOpens.clear();
  pendingPluginLoadCount.store(0, std::memory_order_release);
  pluginLoadNotBefore = 0;
  renderPacer_.clear();
  pendingProjectRestorePrepared.store(false, std::memory_order_release);
  deferredStop_.reset();
  pendingTrackStateDirty.clear();
  pendingSceneLayersDirty.clear();
  pendingLayerPlaybackPhaseAcks.clear();
  followArmSelection = FollowArmSelection{};

  // Two labels differ from the members they print: pendingProjectRestorePrepared shows the number
  // of prepared layers, while the flag of that name appears as deferredProjectRestoreAudioResume.
  TW_LOG(2, 2) << "[DIAG] DeferredStateCleared pendingPluginLoads=" << loads << " pendingProjectRestorePrepared="
               << prepared << " pendingTrackStateDirty=" << trackDirty << " pendingSceneLayersDirty=" << cellDirty
               << " pendingLayerPlaybackPhaseAcks=" << acks
               << " deferredProjectRestoreAudioResume=" << (restoreResume ? 1 : 0)
               << " deferredTransportStartPrefill=" << (prefill ? 1 : 0)
               << " deferredTransportStop=" << (stopPending ? 1 : 0) << " deferredTransportStopQueues=" << stopQueues
               << " followArmSelection=" << (follow ? 1 : 0) << '\n';
}

// The keys hold bare ids. After a track is removed or renumbered, a key queued for track 3 would
// name whichever track has that id now, so the lists are emptied beforehand.
void CoreThread::clearPendingUiSnapshotDirtyForStructureChange_(const char* reason) {
  if (pendingTrackStateDirty.empty() && pendingSceneLayersDirty.empty()) return;
  TW_LOG(2, 2) << "[DIAG] PendingUiSnapshotCleared reason=" << (reason && *reason ? reason : "unknown")
               << " pendingTrackStateDirty=" << pendingTrackStateDirty.size()
               << " pendingSceneLayersDirty=" << pendingSceneLayersDirty.size() << '\n';
  pendingTrackStateDirty.clear();
  pendingSceneLayersDirty.clear();
}

void CoreThread::markTrackStateDirty_(int32_t trackId) {
  AskForFullRefresh(pendingTrackStateDirty.push(TrackStateDirtyKey(trackId)), trackDirtyOverflowing_,
                    "pendingTrackStateDirty");
}

// Track and scene share one 64-bit key: track 2, scene 3 becomes 0x0000000200000003. Each list has
// its own overflow flag, so a full cell list does not silence the log line of the track list.
void CoreThread::markSceneLayersDirty_(int32_t trackId, int32_t sceneId) {
  AskForFullRefresh(pendingSceneLayersDirty.push(SceneLayersDirtyKey(trackId, sceneId)), cellDirtyOverflowing_,
                    "pendingSceneLayersDirty");
}

void CoreThread::publishTrackState_(int32_t trackId) { PublishTrackStateNotice(trackId); }

}  // namespace tw
