#pragma once
// The result of one warp render pass: interleaved samples and the segment table describing them.
// A default-constructed output is the empty output.
#include <cstdint>
#include <vector>

#include "dsp/warp/warp_segment_table.h"

namespace tw::warp {

struct LayerWarpRenderOutput {
  int32_t channels = 0;  // 0 until rendered, then 1 or 2
  int64_t frames = 0;
  double pitchRatio = 1.0;  // 2^(tune / 12)
  double peak = 0.0;        // both hold the largest absolute sample value
  double outputPeak = 0.0;
  // Phase-vocoder diagnostics.
  float minimumLimiterGain = 1.0f;
  int64_t limitedFrames = 0;
  float maximumWindowBlend = 0.0f;
  int64_t blendedSegments = 0;
  // Segment cache diagnostics.
  int64_t cacheHits = 0;
  int64_t cacheMisses = 0;
  int64_t cacheFrames = 0;
  bool clearOnTransient = true;
  WarpSegmentTable segments;   // its rangeStart/rangeEnd are the source range rendered
  std::vector<float> samples;  // channels * frames, interleaved
};

}  // namespace tw::warp
