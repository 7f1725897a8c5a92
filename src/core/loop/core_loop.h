#pragma once
// One run of the core thread: the locals that live from the thread's start to its end (the undo
// and redo history, the pending quantize-mode changes, the transport mirror, the first-pass flag)
// and the pass itself, step by step. CoreThread::loop builds one and runs passes while `running`
// is set; a test builds one on a CoreThread that was never started and runs single passes with
// the CoreThread's injected clock. Core thread only (or the test thread standing in for it).
#include <bitset>
#include <memory>
#include <cstdint>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/loop/coalescing_table.h"
#include "core/loop/core_thread_priority.h"
#include "core/loop/render_pacer.h"
#include "core/history/session_history.h"
#include "core/history/session_history_recorder.h"
#include "core/commands/track_quantize_mode_commit.h"
#include "engine/audio_server.h"

namespace tw {

class CoreThread;

// A quantize-mode change that waits until its track is idle.
using PendingQuantizeModeChange = QuantizeModeCommit;

class CoreLoop final : private SessionHistoryHost, private AudioServer::HoldPreparer, private CoreRefreshSink {
 public:
  explicit CoreLoop(CoreThread& core);
  // Releases the pending quantize-mode changes and the history, and clears the core's flag that
  // the history keeps session objects.
  ~CoreLoop() override;
  CoreLoop(const CoreLoop&) = delete;
  CoreLoop& operator=(const CoreLoop&) = delete;

  // While it lives, the refreshes the calling thread asks of the core (a track's state, a cell's
  // layers) go to this loop's dirty lists instead of the command bus (CoreRefreshSink). Each pass
  // opens one, so that its commands and its block render mark what they change; a stand-in for
  // the core thread that renders the engine's blocks itself between passes opens one around
  // them. The thread that runs the passes.
  class RefreshScope {
   public:
    explicit RefreshScope(CoreLoop& loop) noexcept : previous_(CoreRefreshSinkOfThisThread()) {
      SetCoreRefreshSinkForThisThread(&loop);
    }
    ~RefreshScope() { SetCoreRefreshSinkForThisThread(previous_); }
    RefreshScope(const RefreshScope&) = delete;
    RefreshScope& operator=(const RefreshScope&) = delete;

   private:
    CoreRefreshSink* previous_;
  };

  // Prepares the calling thread for real-time work: its priority one step below the audio
  // callback's (CoreThreadPriority; followed by every pass from then on), flush-to-zero and
  // denormals-are-zero. The results go to the diagnostics' first report; a refusal is not fatal.
  // A test that runs passes on its own thread without it leaves that thread's priority alone.
  void setUpThread();

  // Runs one pass. False when the loop must leave at once (the application shuts down); the
  // caller also leaves when `running` was cleared.
  bool runPass();

  SessionHistory& history() { return history_; }
  // The typed recorders over this run's history.
  SessionHistoryRecorder& recorder() { return recorder_; }
  std::vector<PendingQuantizeModeChange>& pendingQuantizeModeChanges() { return pendingQuantizeModes_; }
  const PassFlags& lastPassFlags() const { return flags_; }
  // Commands taken by the last pass.
  size_t lastBatchSize() const { return lastBatchSize_; }

  // True the first time an alternative reaches the stand-in handler in this run.
  bool noteStandInOnce(uint16_t alternative);

 private:
  // SessionHistoryHost.
  bool hasSong() const override;
  uint64_t projectSessionGeneration() const override;
  void bumpEditRevision(const SessionHistoryAction& record) override;
  void bumpEditRevisionOutsideCells() override;
  int64_t steadyNowNs() const override;
  void setHistoryRetainsObjects(bool retains) override;
  int32_t masterClipId() const override;
  double songBpm() const override;
  double songBaseTempo() const override;

  // AudioServer::HoldPreparer: a command about to hold the engine first renders up to the lead.
  void beforeHold() override;

  // CoreRefreshSink: what the thread's own block render and commands ask to refresh is marked
  // on the core's dirty lists, which flushDirtyLists_ publishes.
  void refreshTrackState(int32_t trackId) noexcept override;
  void refreshSceneLayers(int32_t trackId, int32_t sceneId) noexcept override;

  bool engineRunning_() const;
  // Places the thread below the audio callback again when the callback's report changed.
  void followCallbackPriority_();
  void parkWhileSuspendRequested_();
  void housekeeping_();
  void tempoWatch_();
  void commitOneQuantizeModeChange_();
  void publishFirstPassState_();
  void transportMirror_(bool force);
  void takeCommands_();
  void dispatchBatch_();
  // When the audio output has just gone missing (a start of the stream failed), stops what
  // still plays: nothing would ever render it again, nor end it.
  void followAudioOutput_();
  // Frees the clips nothing uses once the history stopped keeping session objects during the
  // batch, and publishes the pool (and the master clip when it went).
  void purgeClipsTheHistoryLetGo_();
  void refreshPlayingCells_();
  void flushDirtyLists_();
  // The published track list as the engine sees it (for the live-input test of the pacing).
  std::shared_ptr<const EngineTrackList> engineTracks_() const;
  PacingContext pacingContext_(const EngineTrackList* liveTracks);
  void renderAndDeferredStop_();
  void finishDeferredStop_(bool gated, uint64_t targetLead);
  // Whether work the passes take up again by themselves is waiting (plug-in loads, dirty lists,
  // a quantize-mode change, ...).
  bool waitingWorkPending_() const;
  // When the idle wait must end at the latest: soon while such work waits, else when the
  // transport publication, the cell refresh or a settling tempo falls due.
  int64_t nextDueNs_(int64_t now) const;
  void idleWait_();

  CoreThread& core_;
  SessionHistory history_;
  SessionHistoryRecorder recorder_{history_};
  std::vector<PendingQuantizeModeChange> pendingQuantizeModes_;
  std::bitset<kCoreCommandAlternativeCount> standInLogged_;
  bool firstPass_ = true;
  bool followsCallbackPriority_ = false;  // set by setUpThread
  CoreThreadPriority priority_;
  CoreSchedulingRecord scheduling_;
  PassFlags flags_;
  size_t lastBatchSize_ = 0;
  bool purgeClipsAfterBatch_ = false;  // the history let go of every retained object
  bool audioOutputMissing_ = false;    // what followAudioOutput_ saw last

  // The batch of this pass; kept here so its room (a running engine's longest batch, and its
  // keys) is made once, with the loop.
  std::vector<CoreCommand> batch_;
  std::vector<uint8_t> live_;
  CoalescingTable coalescing_;

  // Transport mirror: what was last published.
  int32_t publishedBar_ = -1;
  int32_t publishedBeat_ = -1;
  int32_t publishedEighth_ = -1;
  double publishedPhase_ = -1.0;
  int64_t lastTransportPublishNs_ = 0;
  int64_t nextCellRefreshNs_ = 0;
};

}  // namespace tw
