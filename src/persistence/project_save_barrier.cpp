// Quiets audio and the core thread while a project is serialised, without a click: fade out,
// then soft mute of a running stream (nothing audible) or an engine pause, then a park (UI
// thread) or a suspend (any other thread) of the core thread; release restores what it found.
#include "persistence/project_save_barrier.h"

#include <cmath>

#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "session/song/song.h"

namespace tw {

// An exception from engage_ is logged and turned into quiescent() returning false, so a caller has
// to ask quiescent() before it serialises. The flags set before the throw stay, and release() acts
// on them.
ScopedProjectSaveBarrier::ScopedProjectSaveBarrier(Song* song, ProjectSaveTiming* timing)
    : song_(song), timing_(timing), server_(AudioServer::instance()) {
  try {
    engage_();
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveBarrierError stage=engage message=" << CurrentExceptionMessage() << '\n';
    quiescent_ = false;
  }
}

ScopedProjectSaveBarrier::~ScopedProjectSaveBarrier() {
  try {
    release();
  } catch (...) {
    // Teardown of a save goes on; the barrier never throws out of its destructor.
    TW_LOG(1, 1) << "[DIAG] ProjectSaveBarrierError stage=release message=" << CurrentExceptionMessage() << '\n';
  }
}

// Audio is dealt with first and the core thread second; release() undoes the two in the opposite
// order. Each step leaves a flag or a saved value that release() goes by.
void ScopedProjectSaveBarrier::engage_() {
  using Clock = std::chrono::steady_clock;
  const bool ui = IsUiThread();
  globalBefore_ = static_cast<uint64_t>(server_->engineEnabled.load());
  streamRunningBefore_ = AudioServer::isStreamActive();
  transportPlayingBefore_ = song_ && song_->transportRunning.load();
  TW_LOG(1, 1) << "[DIAG] ProjectSaveBarrier audioStateBefore global=" << globalBefore_
               << " streamRunning=" << (streamRunningBefore_ ? 1 : 0)
               << " transportPlaying=" << (transportPlayingBefore_ ? 1 : 0) << '\n';

  bool fastStopReady = false;
  if (globalBefore_ != 0 && transportPlayingBefore_ && AudioServer::isStreamActive()) {
    fastStopReady = AudioServer::fadeOutForProjectSave(server_);
    TW_LOG(2, 2) << "[DIAG] ProjectSaveAudioFadeOut fastStopReady=" << (fastStopReady ? 1 : 0) << '\n';
  }
  // Taken after the fade, so stopUs covers the mute or pause and the checks before it, but not the
  // fade.
  const Clock::time_point t0 = Clock::now();

  bool candidate = false;
  // A soft mute is considered only when nothing records and no track is audible. structureMutex is
  // held while the tracks are examined and released before the stream is touched.
  if (song_ && song_->master && !song_->master->recording.load()) {
    std::lock_guard lock(song_->structureMutex);
    candidate = !song_->is_any_track_recording();
    if (candidate) {
      const std::shared_ptr<const EngineTrackList> list = song_->engine_track_snapshot();
      candidate = !(list && server_->anyTrackAudible(*list));
    }
  }
  CoreThread* runningCore = dynamic_cast<CoreThread*>(GetRuntimeCoreThread());
  // A mute also needs the UI thread, a running core thread and a fade that reported ready, so a
  // save on another thread takes the engine pause.
  if (ui && runningCore && runningCore->isRunning() && candidate && globalBefore_ != 0 && streamRunningBefore_ &&
      transportPlayingBefore_ && fastStopReady) {
    softMuted_ = AudioServer::muteStreamForProjectSave(server_);
  }
  if (timing_) timing_->softMutedStream = softMuted_ ? 1 : 0;
  if (!softMuted_) server_->pause_engine(fastStopReady);
  audioStoppedAt_ = Clock::now();
  if (timing_) timing_->stopUs = MicrosBetween(t0, audioStoppedAt_);
  AudioServer::clearOutputFade();
  // Set for a mute as well as for a pause: it tells release() that there is audio to restore.
  audioPaused_ = true;

  // The two ways are judged by opposite tests: a muted stream must still be active, a paused one
  // must be stopped with its callback idle.
  if (softMuted_) {
    if (!AudioServer::isStreamActive()) {
      quiescent_ = false;
      TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=muted_stream_not_running\n";
    }
  } else {
    AudioServer::clearOutputMute();
    if (!AudioServer::isStreamStopped() || !AudioServer::isCallbackIdle()) {
      quiescent_ = false;
      TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=audio_not_quiescent\n";
    }
  }

  // Stored only now, so if an earlier step throws, core_ stays null and release() leaves the core
  // thread alone.
  core_ = runningCore;
  if (!core_) return;
  if (ui) {
    const Clock::time_point p0 = Clock::now();
    coreQuiesced_ = core_->waitForSuspended();
    if (timing_) timing_->coreParkUs = MicrosBetween(p0, Clock::now());
    // The conjunction keeps an audio failure found above from being hidden by a successful park.
    quiescent_ = quiescent_ && coreQuiesced_;
    TW_LOG(1, 1) << "[DIAG] ProjectSaveBarrier coreQuiesced=" << (coreQuiesced_ ? 1 : 0) << '\n';
  } else {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveBarrier coreSuspendBegin\n";
    coreWasRunning_ = core_->suspendPreservingDeferredState();
    TW_LOG(1, 1) << "[DIAG] ProjectSaveBarrier coreSuspendEnd wasRunning=" << (coreWasRunning_ ? 1 : 0) << '\n';
  }
}

void ScopedProjectSaveBarrier::release() {
  using Clock = std::chrono::steady_clock;
  if (released_) return;
  // Set before the work, so a later call, such as the destructor's, does nothing even when this
  // one throws halfway.
  released_ = true;
  // Stale blocks are dropped while the core thread is still parked, before the next line lets it
  // run again.
  if (softMuted_ && coreQuiesced_) server_->discardStaleBlocksIfMuted();
  if (core_ && coreQuiesced_) core_->clearSuspendRequest();
  if (core_ && coreWasRunning_) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveBarrier coreResumeBegin\n";
    core_->resumePreservingDeferredState();
    TW_LOG(1, 1) << "[DIAG] ProjectSaveBarrier coreResumeEnd\n";
  }
  if (audioPaused_) {
    if (globalBefore_ != 0 && streamRunningBefore_) {
      TW_LOG(1, 1) << "[DIAG] ProjectSaveBarrier audioResumeBegin\n";
      const Clock::time_point t1 = Clock::now();
      if (softMuted_) {
        AudioServer::unmuteStreamAfterProjectSave(server_);
      } else {
        AudioServer::startOutputFadeIn();
      }
      // A muted stream that is no longer active after the unmute gets the same engine resume as a
      // paused one.
      if (!softMuted_ || !AudioServer::isStreamActive()) server_->resume_engine();
      const Clock::time_point t2 = Clock::now();
      const bool confirmed = AudioServer::isStreamActive();
      if (!confirmed) AudioServer::clearOutputFade();
      if (timing_) {
        timing_->restartConfirmed = confirmed ? 1 : 0;
        // With a soft mute this stays -1, since the stream was not stopped.
        if (!softMuted_) timing_->streamStoppedUs = MicrosBetween(audioStoppedAt_, t2);
        timing_->restartUs = MicrosBetween(t1, t2);
      }
      TW_LOG(1, 1) << "[DIAG] ProjectSaveBarrier audioResumeEnd\n";
    } else {
      server_->engineEnabled.store(0);
      TW_LOG(1, 1) << "[DIAG] ProjectSaveBarrier audioLeftPaused previousGlobal=" << globalBefore_
                   << " transportPlaying=" << (transportPlayingBefore_ ? 1 : 0) << '\n';
    }
  }
  if (timing_) timing_->releasedAt = Clock::now();
}

}  // namespace tw
