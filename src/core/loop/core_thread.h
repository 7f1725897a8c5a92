#pragma once
// The core thread object: owns the one thread that changes the session, and all the
// deferred work that must outlive one pass of the loop and survive a suspend and a restart of
// the thread (plug-in loads, project-restore work, the UI dirty lists, the deferred transport
// stop, the routing snapshot for the UI). The undo and redo stacks are not members: they live
// in the loop (CoreLoop), so the history starts empty whenever the thread starts.
//
// Threads: the lifecycle calls run on the UI thread or on the thread that saves or loads a
// project. Members other threads touch while the loop runs are atomics (running, the suspend
// pair, pendingPluginLoadCount, historyReferencesClips, pdcSnapshotState); every other member is
// the loop's while it runs, and the caller's only while the thread is stopped, suspended or
// parked.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core_thread_control.h"
#include "core/loop/core_deferred_stop.h"
#include "core/loop/core_diagnostics.h"
#include "core/loop/dirty_key_queue.h"
#include "core/loop/midi_clock_output.h"
#include "core/commands/pdc_route_snapshot.h"
#include "core/commands/prepared_project_restore_layer.h"
#include "core/loop/render_pacer.h"
#include "platform/foreground_watch.h"
#include "queue/off_core_reclaimer.h"
#include "records/audio_midi_settings.h"

namespace tw {

class Song;
class AudioServer;
class AudioImportDecoder;
class IAudioConfig;
class MidiServer;
class CoreClock;
class CoreLoop;
class IPlugin;
class Layer;
class PluginFactory;
class Track;
struct RetainedPluginLoad;
struct SessionHistoryAction;
struct PluginLoadPass;
namespace warp {
class LayerWarpRenderService;
}  // namespace warp
namespace cmd {
struct TrackMovePlugin;
}  // namespace cmd

// One queued plug-in load into a slot (worked off by the plug-in load queue). Core thread.
struct PendingPluginLoad {
  int32_t trackId = -1;  // -2 master
  int32_t slot = -1;
  std::string path;          // file path or "native:<name>"
  std::string snapshotPath;  // state file applied once loaded; empty = none
  bool openWindowWhenReady = false;
  bool projectRestore = false;  // started by the queue, one at a time
  int64_t requestedAt = 0;      // core clock ns; reset when the queue starts the load
  bool deleteSnapshotAfter = false;
  bool loadIssued = false;
  bool snapshotApplyStarted = false;
  bool readyDetailsLogged = false;
  bool bypassed = false;
  bool recordLoadUndo = false;
  bool replacesPrevious = false;
  std::shared_ptr<IPlugin> previousPlugin;  // held until the load settles
  bool previousBypassed = false;
  const Track* track = nullptr;  // identity of the target at request time; null for the master
  uint64_t sessionGeneration = 0;
};

// A queued editor auto-open of a freshly loaded plug-in. Core thread.
struct PendingPluginGuiOpen {
  int32_t trackId = -1;
  int32_t slot = -1;
  const Track* track = nullptr;  // the target when queued, whose id trackId follows; null for the master
  std::weak_ptr<IPlugin> plugin;  // never keeps the instance alive
  int64_t queuedAt = 0;
  int64_t nextAttemptAt = 0;
  int32_t attempts = 0;
};

// A layer edit answered once the edit is audible.
struct PendingLayerPlaybackPhaseAck {
  std::string requestId;
  std::string requestType;
  std::string detail;
  int32_t trackId = -1;
  const Track* track = nullptr;  // the edited layer's track, whose id trackId follows
  bool trackGone = false;        // the track left the list: answered as unavailable
  int32_t sceneId = -1;
  int32_t layerId = -1;
  uint64_t transportEpoch = 0;
  uint64_t phaseRevision = 0;
};

// The follow-selection arm behaviour's state. Only the followed track ever has anything noted,
// so it is one record: arming, selecting and following a renumbered track change fields only,
// and the core thread neither allocates nor frees for them.
struct FollowArmSelection {
  int32_t trackId = -1;
  const Track* track = nullptr;  // the track trackId named when it was set (ids follow the list)
  bool armedBeforeNoted = false;  // armedBefore holds the followed track's arm from before the follow
  bool armedBefore = false;
  bool armedByFollow = false;             // the follow armed the followed track
  bool userChangedWhileFollowed = false;  // the user changed its arm since

  bool holdsAnything() const {
    return trackId >= 0 || armedBeforeNoted || armedByFollow || userChangedWhileFollowed;
  }
};

class CoreThread final : public CoreThreadControl {
 public:
  // Starts a thread running `body`; throws std::system_error when it cannot.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // Constructs without starting the thread: every list empty, every flag false. Starts the
  // warp render worker (throws std::system_error when it cannot). `clock` paces the loop and the
  // suspend handshake. UI thread.
  CoreThread(Song* song, AudioServer* audioServer, MidiServer* midiServer);
  CoreThread(Song* song, AudioServer* audioServer, MidiServer* midiServer, CoreClock& clock);
  // stop (which joins the thread), then ends the warp render worker.
  ~CoreThread();
  CoreThread(const CoreThread&) = delete;
  CoreThread& operator=(const CoreThread&) = delete;

  // ---- Lifecycle (UI thread or the saving/loading thread, never the core thread) ----

  // Starts the thread unless it runs; keeps all deferred work. A second call while running
  // logs "alreadyRunning=1" and returns true. When the thread cannot be created, running is
  // cleared again, the failure is logged, and false is returned (the next call tries again).
  bool resumePreservingDeferredState() override;
  // Clears running, joins the thread and clears all deferred work. From the core thread itself
  // it only clears running (logged).
  void stop() override;
  // Clears running and joins the thread; deferred work stays. Returns whether it was running.
  bool suspendPreservingDeferredState();
  // Asks the running loop to park at its next pass head and waits at most 2 seconds. True when
  // the loop is parked (or not running); false after the wait, with the request withdrawn.
  bool waitForSuspended();
  // The arm state a project save keeps for the track: under FOLLOW_SELECTION a track armed only
  // because it is selected keeps the arm it had before, else `armed`. UI thread while the loop
  // is parked or stopped (the save barrier).
  bool armStateToPersist(int32_t trackId, bool armed) const;
  // Lets a parked loop continue.
  void clearSuspendRequest();
  // Clears running; the loop leaves at the end of its current pass. Any thread.
  void requestStop();
  // Waits for the thread to end and forgets it, then clears deferred work. From the core thread
  // itself it is refused (logged, nothing joined) and returns false.
  bool join();
  // Marks that project-restore work was prepared before the next start.
  void setPendingProjectRestorePrepared() override;

  // ---- Queries (any thread) ----
  bool isRunning() const override { return running.load(std::memory_order_acquire); }
  Song* song() const override { return song_; }
  bool historyHoldsMaterial() const override {
    return historyReferencesClips.load(std::memory_order_acquire);
  }
  AudioServer* audioServer() const { return audioServer_; }
  IAudioConfig* audioConfig() const { return audioConfig_; }
  MidiServer* midiServer() const { return midiServer_; }
  CoreClock& clock() const { return clock_; }
  warp::LayerWarpRenderService& warpRenderService() { return *warpRenderService_; }
  // The thread that reads imported audio files for the core. Core thread (submit); any thread
  // may ask whether it is busy or wait for it.
  AudioImportDecoder& audioImportDecoder() { return *audioImportDecoder_; }

  // ---- Deferred work (core thread while the loop runs) ----

  // Empties every deferred-work member; logs "[DIAG] DeferredStateCleared ..." when anything
  // was pending. Nothing (and no log line) when all is empty.
  void clearDeferredState_();
  // Empties both dirty lists before a structure change renumbers or removes tracks or scenes.
  void clearPendingUiSnapshotDirtyForStructureChange_(const char* reason);
  // Queues the track (or cell) once; a repeated entry keeps its place. Neither walks the list
  // nor allocates. A list out of room asks the UI thread for the page's full refresh
  // (CoarseFullRefreshPending), which builds every track's state and cell's layers itself, so
  // that no record the page is owed is lost.
  void markTrackStateDirty_(int32_t trackId);
  void markSceneLayersDirty_(int32_t trackId, int32_t sceneId);
  // Publishes the track's TrackStateNotice, whose record the UI thread builds (dropped and
  // counted when the bus is full). Allocates nothing.
  void publishTrackState_(int32_t trackId);

  // Deferred transport stop. Begin: core thread (the transport stop and the chain rewind).
  void beginDeferredTransportStop_();
  // One step; `unitCount` 1 while the engine runs (one track reset or action release), 0 to
  // finish at once. True when the stop completed in this call.
  bool stepDeferredTransportStop_(bool renderedThisPass, uint32_t unitCount);
  // Publishes a completed stop; true when it did.
  bool publishDeferredTransportStopCompletion_(bool gated, bool renderedThisPass, uint64_t outputDepth,
                                               uint64_t targetLead);
  // Whether a stop is under way or awaiting publication.
  bool deferredTransportStopBusy() const { return deferredStop_.active || deferredStop_.completionPending; }
  const DeferredTransportStopState& deferredTransportStop() const { return deferredStop_; }

  // Takes the song's settled tempo as the one warped layers were rendered for, then asks for a
  // new render of every layer whose render target follows the song tempo.
  void requestWarpRendersAfterTempoChange_();
  // Submits a warp render of the layer when it needs one and can have one, else cancels its
  // pending renders. Nothing for a null layer or one without a warp publication. The job shares
  // the clip's samples, so the core thread neither copies nor frees anything as long as the clip.
  void requestLayerWarpRender_(Layer* layer);
  // Queues the late answer to a layer request; an empty request id queues nothing.
  void queuePendingLayerPhaseAck_(const std::string& requestId, const char* op, const char* param, int32_t trackId,
                                  int32_t sceneId, int32_t layerId, const Layer* layer);
  // Answers the queued layer requests whose change became audible (or that have nothing to
  // wait for); the others wait for a later pass.
  void flushPendingLayerPlaybackPhaseAcks_();
  // The pending plug-in work of one pass: the plug-in load queue (which ends with the audio
  // resume after a project restore and the editor auto-opens). Core thread.
  void processPendingPluginWork_(CoreLoop& loop, const PacingContext& ctx);

  // ---- Plug-in load queue and editor auto-open (core thread) ----

  // Services the front record of the load queue: starts a waiting restore, drops a timed-out,
  // failed, stale or refused load, applies bypass, slot rules and the saved state to a ready
  // plug-in, publishes the chain, queues the editor and records the undo entry.
  void processPendingPluginLoads_(CoreLoop& loop, const PacingContext& ctx);
  // The steps of one pass, in the order a record goes through them. `pass` holds the engine as
  // sampled when the pass began and the front record's target; a step that drops or completes
  // the record takes it out of the queue, and `pass.front` is not used after that.
  PluginLoadPass beginPluginLoadPass_(Song& song);
  void serviceFrontPluginLoad_(CoreLoop& loop, PluginLoadPass& pass);
  // A record not yet started starts unless held or its state file is still being written.
  void startFrontPluginLoad_(PluginLoadPass& pass);
  // A started record with no plug-in yet: dropped when timed out or failed, else left waiting.
  void settleFrontLoadWithoutPlugin_(PluginLoadPass& pass, PluginFactory* holder);
  // The slot rules refused the plug-in: it goes (the replaced one comes back) and the page is told.
  void refuseFrontPluginPlacement_(PluginLoadPass& pass, PluginFactory& holder, const std::string& reason);
  // The record's state file: false while the UI thread still applies it, true once settled.
  bool applyFrontLoadSnapshot_(PluginLoadPass& pass, PluginFactory& holder);
  // The plug-in is ready: chain published, editor queued, undo recorded, record removed.
  void completeFrontPluginLoad_(CoreLoop& loop, PluginLoadPass& pass, PluginFactory& holder,
                                const std::shared_ptr<IPlugin>& plugin);
  void putReplacedPluginBack_(PluginLoadPass& pass, PluginFactory* holder);
  void dropFrontPluginLoad_(const PluginLoadPass& pass);
  PendingPluginLoad takeFrontPluginLoad_();
  // No queued load starts within 100 ms of the last one leaving while small blocks run live.
  void pacePluginLoads_(const PluginLoadPass& pass);
  // The end of every pass: the audio resume after a restore, then the editor auto-opens.
  void finishPluginLoadPass_(const PacingContext& ctx);
  // Removes every queued load (and auto-open) of the slot and abandons the slot's creation still
  // under way. Called before anything else is put into the slot, and before a new load of it
  // starts.
  void cancelPendingPluginLoadsForTarget_(int32_t trackId, int32_t slot);
  // The same for every slot of the track; the private state files of the loads dropped are
  // deleted.
  void cancelPendingPluginLoadsForTrack_(int32_t trackId);
  // As cancelPendingPluginLoadsForTrack_ for a track leaving the list, but the loads that only
  // fill its slots (no undo step or replaced plug-in of their own) are handed back with their
  // state files for the caller to keep until the track comes back.
  std::vector<RetainedPluginLoad> retainPendingPluginLoadsForTrack_(int32_t trackId);
  // Queues kept loads again, as new loads, for the track as it now stands; `loads` is emptied.
  void requeueRetainedPluginLoads_(const Track& track, std::vector<RetainedPluginLoad>& loads);
  // Queues an editor auto-open for the slot's freshly loaded plug-in (replacing an older entry
  // of the slot). Nothing for a null plug-in or a slot above 31.
  void queuePendingPluginGuiOpen_(int32_t trackId, int32_t slot, const std::shared_ptr<IPlugin>& plugin);
  // Drops the auto-open entries of one slot.
  void cancelPendingPluginGuiOpensForTarget_(int32_t trackId, int32_t slot);
  // Asks for the queued editor windows with growing pauses until confirmed, stale or 12 s old.
  void processPendingPluginGuiOpens_();
  // Stores the queue length for other threads (release order).
  void storePendingPluginLoadCount_();
  // Swaps, moves or copies a slot's plug-in (track id -2 the master bus); true when one was
  // carried out. A copy links the copy its request made (PluginCopyKit in the command,
  // core/plugin_work/plugin_copy_kit.h) and fills `copyRecord` with its undo step; a copy without
  // one, or without `copyRecord`, is refused.
  bool handleTrackMovePlugin_(const cmd::TrackMovePlugin& move, SessionHistoryAction* copyRecord = nullptr);
  // Its two modes, once the source holds a plug-in: a copy, linked into the destination slot (its
  // holder too when the slot had none) with pointer work only, refused (with a line and a message
  // to the page) when the destination or the session changed since the copy was made; and a swap
  // or move between the two slots, into a track's slot without a holder only with the holder its
  // request made (PluginSlotKit in the command, core/plugin_work/plugin_slot_kit.h), refused as
  // a copy is when the destination changed since.
  bool copyPluginToSlot_(const cmd::TrackMovePlugin& move, PluginFactory* destination, SessionHistoryAction& record);
  bool moveOrSwapPlugin_(const cmd::TrackMovePlugin& move, PluginFactory& source, PluginFactory* destination,
                         bool destinationExists);

  // Arm behaviour (preference armBehavior). Core thread.
  static constexpr int kArmFollowSelection = 2;  // "FOLLOW_SELECTION"
  // Called when `track` becomes the selected track: FOLLOW_SELECTION arms it and gives the
  // previously followed track its own arm back; EXCLUSIVE arms it and disarms every other
  // track; MANUAL only forgets a followed track. A null track only forgets.
  void applyArmBehaviorOnSelect_(Track* track);
  // Forgets everything the follow behaviour remembers about the track id.
  void forgetArmFollowTrack_(int32_t trackId);
  // After the user changed the arm of the followed, selected track (FOLLOW_SELECTION): leaving
  // it later keeps the user's choice instead of restoring the arm it had before.
  void noteManualArmOfFollowedTrack_(Track* track);

  // Routing snapshot. Core: fills it when the pump asked (never waits for a lock).
  void fillPdcRouteSnapshot_();
  // The UI event pump's take: in state 2 copies the snapshot into `out`, sets state 1 and
  // returns true; in state 0 sets 1 (first request); in state 1 does nothing. UI thread.
  bool takePdcRouteSnapshot(PdcRouteSnapshot& out);

  // ---- Audio and MIDI devices (core thread while the loop runs; before it, the UI thread) ----

  // What runs now: the host (`hostOverride` when not empty, else the server's), the selected
  // devices and their indices, the active MIDI ports, the pending rate and block size when set
  // (else the server's) and the pending channel-pair lists.
  AudioMidiSettings captureCurrentAudioMidiSettings_(const std::string& hostOverride);
  // Publishes the server's channel counts, rate, block size, host and device names as
  // AudioDeviceSelection; nothing without a server.
  void publishAudioDeviceSelection_();
  // Publishes the host APIs, the selected host's devices and the MIDI ports with the choices as
  // AudioDeviceList; nothing (logged) when no host API can be selected.
  void emitAudioDeviceListFromPA_();

  // Whether commands wait on the bus or were taken by the loop and are not applied yet: what
  // the recovery checkpoint waits for. Any thread; a momentary view.
  bool commandsPending() const;

  // Test seam: how the thread is started (a starter may throw std::system_error). Empty
  // restores std::thread.
  void setThreadStarterForTesting(ThreadStarter starter);
  // Test seam: run on the core thread when a pass finds the slot of an issued load still empty,
  // before it judges whether the load failed (a UI-thread creation may finish in between).
  void setLoadSlotFoundEmptyHookForTesting(std::function<void()> hook);

  // ================= Members =================
  std::atomic<int32_t> pdcSnapshotState{0};  // 0 idle, 1 requested (pump), 2 filled (core)
  PdcRouteSnapshot pdcSnapshot;              // core writes in state 1, pump reads in state 2
  std::vector<PendingPluginLoad> pendingPluginLoads;
  std::vector<PreparedProjectRestoreLayer> preparedProjectRestoreLayers;
  static constexpr size_t kPendingGuiOpenRoom = 64;
  std::vector<PendingPluginGuiOpen> pendingPluginGuiOpens;
  std::atomic<uint32_t> pendingPluginLoadCount{0};  // core writes (release); any thread reads
  std::atomic<bool> pendingProjectRestorePrepared{false};  // UI sets before start; core clears
  int64_t pluginLoadNotBefore = 0;
  // The tracks and cells whose state the page is owed, published after each batch; room for
  // more of them than a pass publishes is made with the core. Track keys are the id's 32 bits
  // (TrackStateDirtyKey), cell keys SceneLayersDirtyKey.
  static constexpr size_t kDirtyTrackRoom = 1024;
  static constexpr size_t kDirtyCellRoom = 8192;
  DirtyKeyQueue pendingTrackStateDirty{kDirtyTrackRoom};
  DirtyKeyQueue pendingSceneLayersDirty{kDirtyCellRoom};
  std::vector<PendingLayerPlaybackPhaseAck> pendingLayerPlaybackPhaseAcks;
  FollowArmSelection followArmSelection;
  double lastSeenTempo = -1.0;
  double lastAppliedTempo = -1.0;
  int64_t tempoChangedAt = 0;
  std::atomic<bool> running{false};                 // lifecycle writes; loop reads
  std::atomic<bool> historyReferencesClips{false};  // history publisher writes; clip purge reads
  std::atomic<bool> suspendRequested{false};        // waitForSuspended/clearSuspendRequest write
  std::atomic<bool> suspendAcknowledged{false};     // loop writes while parked; anyone reads
  // Each request has its own number, and the parked loop acknowledges the number it parks for,
  // so a request made right after the previous one was cleared is never answered by a loop
  // that is just leaving.
  std::atomic<uint64_t> suspendRequestSerial{0};       // waitForSuspended writes; loop reads
  std::atomic<uint64_t> suspendAcknowledgedSerial{0};  // loop writes; waitForSuspended reads
  // Commands a later edit of the same value replaced before dispatch, since construction.
  std::atomic<uint64_t> coalescedCommandCount{0};  // loop writes; any thread reads
  // Commands the loop took off the bus and has not finished applying; counted before each pop,
  // so the bus is never seen empty while a taken command is not counted yet.
  std::atomic<uint32_t> commandsTakenNotApplied{0};  // loop writes; any thread reads

  // The device choice the page last asked for or that was saved, and the names last chosen.
  // Core thread while the loop runs; the UI thread before it starts.
  AudioMidiSettings audioMidiSettings_;
  std::string lastSelectedHost_;
  std::string lastSelectedInput_;
  std::string lastSelectedOutput_;
  std::string lastSelectedMidiIn_;
  std::string lastSelectedMidiOut_;
  int32_t lastSelectedMidiInIndex_ = -1;
  int32_t lastSelectedMidiOutIndex_ = -1;

  RenderPacer renderPacer_;
  MidiClockOutput midiClockOutput_;
  // Sampled on its own thread, started with the loop: the diagnostics read its last answer.
  platform::ForegroundWatch foregroundWatch_;
  CoreDiagnostics coreDiagnostics_{[this] { return foregroundWatch_.foreground(); }};

 private:
  friend class CoreLoop;
  void loop();
  void startThread_();

  Song* song_;
  AudioServer* audioServer_;
  IAudioConfig* audioConfig_;
  MidiServer* midiServer_;
  CoreClock& clock_;
  DeferredTransportStopState deferredStop_;
  // Whether the last mark of each dirty list found it full (its overflow was logged).
  bool trackDirtyOverflowing_ = false;
  bool cellDirtyOverflowing_ = false;
  ThreadStarter threadStarter_;
  std::function<void()> loadSlotFoundEmptyHook_;
  std::thread thread_;
  // Frees what the loop lets go of while its thread runs.
  OffCoreReclaimerThread reclaimer_;
  std::unique_ptr<warp::LayerWarpRenderService> warpRenderService_;
  std::unique_ptr<AudioImportDecoder> audioImportDecoder_;
};

// The key of a cell in pendingSceneLayersDirty: track id high 32 bits, scene id low 32 bits.
constexpr uint64_t SceneLayersDirtyKey(int32_t trackId, int32_t sceneId) {
  return (uint64_t{static_cast<uint32_t>(trackId)} << 32) | uint64_t{static_cast<uint32_t>(sceneId)};
}
// The key of a track in pendingTrackStateDirty, and the id back from a key.
constexpr uint64_t TrackStateDirtyKey(int32_t trackId) { return uint64_t{static_cast<uint32_t>(trackId)}; }
constexpr int32_t TrackIdOfDirtyKey(uint64_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key)); }

}  // namespace tw
