#pragma once
// The layout of a rendered warp output: which source position every output frame plays.
// Layer playback uses its lookups on the render thread to move between output frames and
// source positions; they never allocate.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw::warp {

// One piece of the output: output frames [outputStart, outputEnd) play source positions
// [sourceStart, sourceEnd) at `rate` source frames per output frame.
struct WarpOutputSegment {
  int64_t outputStart = 0;
  int64_t outputEnd = 0;
  double sourceStart = 0.0;
  double sourceEnd = 0.0;
  double rate = 0.0;
};

// Immutable once a render is published; read without locks by any thread.
struct WarpSegmentTable {
  std::vector<WarpOutputSegment> segments;  // contiguous in output frames from 0
  int64_t outputFrames = 0;                 // length of the rendered output
  double contentBeats = 0.0;                // beats the output covers
  double rangeStart = 0.0;                  // source range that was rendered, in frames
  double rangeEnd = 0.0;
  bool unityRate = false;  // every segment plays at natural speed (sample-rate conversion only)

  // Maps output frame `outputFrame` to a source position. `cursor` is a segment index the caller
  // keeps between calls to speed up sequential lookups (a stale one is reset). Returns false,
  // with position 0, outside the table or for a non-finite frame or result. Any thread,
  // including the audio and core render threads.
  bool sourcePositionAt(double outputFrame, size_t& cursor, double& sourcePosition) const;
  // Maps a source position to an output frame, with a tolerance of 1e-9 at the edges. Returns
  // false, with frame 0, when the position lies outside the table. Any thread.
  bool outputFrameAt(double sourcePosition, double& outputFrame) const;
};

}  // namespace tw::warp
