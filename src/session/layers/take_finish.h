#pragma once
// What is left of a recorded take once the core thread has handed its samples to its clip and
// made it play: the lines its end logs, and the messages that tell the core (the finalise
// command) and the page (the track's state and the cell's layers) that it ended. The take's end
// fills the record on the core thread, which posts the messages at once when the take is whole;
// the take-space worker logs the lines, and posts the messages of a take it was still putting
// frames into once they are in place, so that nothing reads the take before it is whole.
#include <cstdint>

#include "session/layers/layer_record_chunks.h"

namespace tw {

class AudioClip;

struct TakeFinish {
  bool pending = false;  // the core handed a take over
  bool posted = false;   // its messages went out already

  int32_t trackId = -1;
  int32_t sceneId = -1;
  int32_t layerId = -1;
  bool playable = false;
  uint64_t sessionGeneration = 0;
  bool publishCell = false;  // the take's layer lies in a cell of a song
  // Pinned by the take's end (under the Song's lock) so that it stays in the pool while the
  // worker may still write its last frames; unpinned once they are in place.
  AudioClip* pinnedClip = nullptr;

  // The lines of the take's end, at diagnostic level 3.
  bool logLines = false;
  bool logBoundaries = false;
  bool logAlignment = false;
  int32_t quantize = 0;
  CaptureBoundary first;
  CaptureBoundary last;
  uint64_t consolidatedFrames = 0;
  int32_t stopBarIndex = -1;
  float stopBarHeadFrames = -1.0f;
  double stopBarPhase = -1.0;
  double sampleRate = 0.0;
  int32_t framesPerBuffer = 0;
  int64_t bars = 0;
  int64_t prefix = 0;
  uint64_t rawFrames = 0;
  int64_t normalizedFrames = 0;
  uint64_t trimmedTail = 0;
  int64_t carriedPrefix = 0;
  uint64_t paddedTail = 0;
  bool logDuration = false;
  int64_t durationFrames = 0;
};

// Unpins the take's clip, then posts the finalise command, the track's state refresh and the
// cell's layer list, in that order, and notes them posted. Any thread, once the take's frames are
// all in place; never waits and never allocates.
void PostTakeEnd(TakeFinish& finish);
// Logs the take's lines, then posts its messages unless they went out already; nothing for a
// record no take filled. The take-space worker (or the core thread for a take gathered without a
// space), once the take's frames are all in place.
void FinishTake(TakeFinish& finish);

}  // namespace tw
