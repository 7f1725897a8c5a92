#pragma once
// The piecewise-linear map between a clip's source frames and beats that its warp markers define.
// The warp renderer builds one per render pass; the core thread also builds its own (same source
// and target tempo) to convert between frames and beats while markers are edited.
#include <cstdint>
#include <vector>

#include "dsp/warp/warp_marker.h"

namespace tw::warp {

// One straight piece of a map: source frames [sourceStart, sourceEnd) land on beats
// [startBeat, endBeat). The last four fields are derived from the first four.
struct WarpMapSegment {
  int64_t sourceStart = 0;
  int64_t sourceEnd = 0;
  double startBeat = 0.0;
  double endBeat = 0.0;
  double sourceSeconds = 0.0;  // (sourceEnd - sourceStart) / sample rate
  double targetSeconds = 0.0;  // (endBeat - startBeat) * 60 / target tempo
  double rate = 1.0;           // playback speed of the piece: source / target seconds
  double stretch = 1.0;        // target / source seconds
};

// Not shared between threads: each user builds and reads its own map.
class WarpMap {
 public:
  // Replaces the map from markers (any order; bad ones are skipped or clamped), the source length
  // and the two tempos. Returns true when at least one segment was built; false (and no segments)
  // when the sample rate or a tempo is not a positive finite number. Any thread.
  bool build(const std::vector<WarpMarker>& markers, int64_t frameCount, double sampleRate,
             double sourceTempo, double targetTempo);

  // Source frame that plays on `beat`; beats below 0 give frame 0 and beats past the end give the
  // frame count (no extrapolation). 0 for an empty map. Any thread.
  double sourceFrameAtBeat(double beat) const;
  // Beat on which source frame `frame` lands; the frame is clamped to [0, frame count].
  // 0 for an empty map. Any thread.
  double beatAtSourceFrame(double frame) const;
  // The segments covering source frames [start, end), rebased so that `start` lies on beat 0.
  // Empty when the map is empty. The map is unchanged. Any thread.
  std::vector<WarpMapSegment> slice(int64_t start, int64_t end) const;

  const std::vector<WarpMapSegment>& segments() const { return segments_; }
  int64_t frameCount() const { return frameCount_; }
  double sampleRate() const { return sampleRate_; }
  double targetTempo() const { return targetTempo_; }

 private:
  WarpMapSegment makeSegment_(int64_t sourceStart, int64_t sourceEnd, double startBeat,
                              double endBeat) const;

  std::vector<WarpMapSegment> segments_;
  int64_t frameCount_ = 1;
  double sampleRate_ = 0.0;
  double targetTempo_ = 0.0;
};

}  // namespace tw::warp
