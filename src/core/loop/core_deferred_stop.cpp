/*
 * Spreads a transport stop over core passes: one method halts the transport and takes the queued
 * actions, the next resets tracks and deletes actions in small units, and the last announces the
 * end. They hand over through deferredStop_, which is active while units remain and then holds
 * completionPending until the result is published; no new stop begins in either state. Song locks
 * cover the swap of the queue and the choice of a track, but not the reset of a track or the
 * deletion of an action.
 */
#include "core/loop/core_deferred_stop.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "runtime/log.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"

namespace tw {

uint64_t DeferredTransportStopState::releaseQueuedActions() {
  const uint64_t released = deferredTransportStopQueues.size();
  for (TimedAction* action : deferredTransportStopQueues) delete action;
  deferredTransportStopQueues.clear();
  return released;
}

void DeferredTransportStopState::reset() {
  releaseQueuedActions();
  clearProgress();
  completionPending = false;
  completionGate = false;
  completion = DeferredTransportStopCompletion{};
}

void DeferredTransportStopState::clearProgress() {
  active = false;
  firstPass = false;
  nextTrackIndex = 0;
  resetTracks = visitedLayers = resetLayers = deletedQueues = 0;
  worstTrackResetUs = 0;
  worstTrackId = -1;
  startTime = 0;
  lastRenderTime = 0;
}

// At 48000 Hz with 480 frames a ring block lasts 10 ms, so the limit is 20 ms times kRingSize,
// raised to one second when that is shorter. The negated test also sends a NaN rate to the
// minimum.
int64_t DeferredStopStallLimitNs(double sampleRate, uint64_t framesPerBuffer) {
  constexpr int64_t kMinimumNs = 1'000'000'000;
  if (!(sampleRate > 0.0) || framesPerBuffer == 0) return kMinimumNs;
  const double ringSeconds =
      static_cast<double>(AudioServer::kRingSize) * static_cast<double>(framesPerBuffer) / sampleRate;
  const double limitNs = 2.0 * ringSeconds * 1e9;
  // Tested before the cast, because converting a double beyond the int64_t range is undefined.
  if (limitNs >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return std::max(kMinimumNs, static_cast<int64_t>(limitNs));
}

void CoreThread::beginDeferredTransportStop_() {
  DeferredTransportStopState& s = deferredStop_;
  if (!song_ || s.active || s.completionPending) return;
  song_->reset_transport_and_silence_midi();
  {
    std::lock_guard songLock(song_->structureMutex);
    song_->clear_pending_chain_launch();
    std::lock_guard actionLock(song_->timedActionMutex);
    // The swap takes the actions out of the song under its lock and leaves the slow part, their
    // deletion, to later passes.
    s.deferredTransportStopQueues.swap(song_->timedActions);
    song_->clear_queued_launch_triggers_locked();
  }
  song_->rewind_scene_chain(false);
  renderPacer_.cancelTransportStartPrefill();
  s.clearProgress();
  s.startTime = clock_.nowNs();
  s.lastRenderTime = s.startTime;
  s.active = true;
  s.firstPass = true;
}

// Returns true just on the call that finishes the stop. A unitCount of 0 means no limit and no
// wait for a render: the whole remainder is done in this call.
bool CoreThread::stepDeferredTransportStop_(bool renderedThisPass, uint32_t unitCount) {
  DeferredTransportStopState& s = deferredStop_;
  if (!s.active) return false;
  if (!song_) {
    s.releaseQueuedActions();
    s.clearProgress();
    return false;
  }
  if (s.firstPass) {
    // The first unit waits for a pass that rendered, so the stop never costs the block that
    // the callback is about to need.
    if (unitCount != 0 && !renderedThisPass) return false;
    s.firstPass = false;
  }

  // One unit is a track reset or an action deletion: a count of 1 allows 1 unit, 2 allows 3 and 4
  // allows 7. The widening to 64 bits keeps the product from overflowing.
  const uint64_t units = unitCount == 0 ? std::numeric_limits<uint64_t>::max() : 2 * uint64_t{unitCount} - 1;
  for (uint64_t done = 0; done < units; ++done) {
    Track* track = nullptr;
    {
      std::lock_guard songLock(song_->structureMutex);
      while (s.nextTrackIndex < song_->tracks.size()) {
        // The index moves on under the lock, also past null tracks and record monitors, so skipped
        // entries cost no unit and no track is visited twice by index.
        Track* candidate = song_->tracks[s.nextTrackIndex++];
        if (candidate && !candidate->is_record_monitor()) {
          track = candidate;
          break;
        }
      }
    }
    if (track) {
      const int64_t t0 = clock_.nowNs();
      uint64_t visited = 0;
      uint64_t reset = 0;
      track->reset_all_layers(&visited, &reset);
      const int64_t us = (clock_.nowNs() - t0) / 1000;
      ++s.resetTracks;
      s.visitedLayers += visited;
      s.resetLayers += reset;
      // The test of the id lets the first track in even when its reset took 0 us, so a stop that
      // reset a track can name one.
      if (us > s.worstTrackResetUs || s.worstTrackId < 0) {
        s.worstTrackResetUs = us;
        s.worstTrackId = track->id;
      }
      continue;
    }
    if (s.deferredTransportStopQueues.empty()) break;
    delete s.deferredTransportStopQueues.back();
    s.deferredTransportStopQueues.pop_back();
    ++s.deletedQueues;
  }

  {
    std::lock_guard songLock(song_->structureMutex);
    // The size is read again because the song's list may have grown since the last unit; the stop
    // ends when both the tracks and the actions are used up.
    if (s.nextTrackIndex < song_->tracks.size() || !s.deferredTransportStopQueues.empty()) return false;
  }

  if (song_->metro) song_->metro->stop();
  s.completion.resetTracks = s.resetTracks;
  s.completion.visitedLayers = s.visitedLayers;
  s.completion.resetLayers = s.resetLayers;
  s.completion.deletedQueues = s.deletedQueues;
  s.completion.worstTrackResetUs = s.worstTrackResetUs;
  s.completion.worstTrackId = s.worstTrackId;
  s.completion.durationUs = (clock_.nowNs() - s.startTime) / 1000;
  s.completion.maintenanceCompleteOutDepth = audioServer_ ? audioServer_->outputRingDepth() : 0;
  s.completionPending = true;
  // A stop done in steps holds its completion back for one gated publish call; an unlimited one
  // needs no such delay.
  s.completionGate = unitCount != 0;
  s.clearProgress();
  return true;
}

bool CoreThread::publishDeferredTransportStopCompletion_(bool gated, bool renderedThisPass, uint64_t outputDepth,
                                                         uint64_t targetLead) {
  DeferredTransportStopState& s = deferredStop_;
  if (!s.completionPending) return false;
  if (gated) {
    // The first gated call merely lowers the gate. Later ones publish on a pass that rendered and
    // found the output ring at targetLead or above; with gated false both conditions are passed
    // over.
    if (s.completionGate) {
      s.completionGate = false;
      return false;
    }
    if (!renderedThisPass || outputDepth < targetLead) return false;
  }
  if (song_) song_->publish_scene_state();
  const DeferredTransportStopCompletion& c = s.completion;
  TW_LOG(2, 2) << "[DIAG] TransportStopDeferred complete=1 resetTracks=" << c.resetTracks
               << " visitedLayers=" << c.visitedLayers << " resetLayers=" << c.resetLayers
               << " deletedQueues=" << c.deletedQueues << " worstTrackId=" << c.worstTrackId
               << " worstTrackResetUs=" << c.worstTrackResetUs << " durationUs=" << c.durationUs
               << " maintenanceCompleteOutDepth=" << c.maintenanceCompleteOutDepth << " publishOutDepth=" << outputDepth
               << " targetLead=" << targetLead << '\n';
  s.completionPending = false;
  s.completionGate = false;
  s.completion = DeferredTransportStopCompletion{};
  return true;
}

}  // namespace tw
