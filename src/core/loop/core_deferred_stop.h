#pragma once
// The state of a transport stop that the core spreads over passes: one track reset or one
// queued timed action released per pass while the engine runs, then a completion that is
// published once the output ring is back at its lead. Core thread only (the CoreThread's
// lifecycle calls touch it while the thread is stopped).
#include <cstdint>

#include "session/song/timed_action_list.h"

namespace tw {

struct DeferredTransportStopCompletion {
  uint64_t resetTracks = 0;
  uint64_t visitedLayers = 0;
  uint64_t resetLayers = 0;
  uint64_t deletedQueues = 0;
  int64_t worstTrackResetUs = 0;
  int32_t worstTrackId = -1;
  int64_t durationUs = 0;
  uint64_t maintenanceCompleteOutDepth = 0;
};

struct DeferredTransportStopState {
  bool active = false;
  bool firstPass = false;
  uint64_t nextTrackIndex = 0;
  uint64_t resetTracks = 0;
  uint64_t visitedLayers = 0;
  uint64_t resetLayers = 0;
  uint64_t deletedQueues = 0;
  int64_t worstTrackResetUs = 0;
  int32_t worstTrackId = -1;
  int64_t startTime = 0;
  // The steady time of the last pass that rendered a block (or of the start); a stop that sees
  // no render for too long while the engine claims to run finishes as with the engine stopped.
  int64_t lastRenderTime = 0;
  TimedActionList deferredTransportStopQueues;  // owned; released one by one
  bool completionPending = false;
  bool completionGate = false;
  DeferredTransportStopCompletion completion;

  // Deletes every queued action and empties the queue. Returns how many were released.
  uint64_t releaseQueuedActions();
  // Clears the progress of a stop under way (not the queue or the completion).
  void clearProgress();
  // Deletes every queued action and forgets the stop and its completion; the queue keeps its room.
  void reset();
};

// The longest time the stop waits for a rendered block while the engine claims to run: twice
// the play time of the full output ring, at least one second.
int64_t DeferredStopStallLimitNs(double sampleRate, uint64_t framesPerBuffer);

}  // namespace tw
