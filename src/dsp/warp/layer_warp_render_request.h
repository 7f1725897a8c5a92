#pragma once
// The parameters of one warp render pass. The core thread fills them into a render job;
// the worker thread points `source` and `cancel` at the job's own data just before the pass.
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/warp/warp_marker.h"

namespace tw::warp {

struct LayerWarpRenderRequest {
  std::span<const float> source;      // borrowed: interleaved source samples
  int64_t frames = 0;                 // source length in frames
  int32_t channels = 1;               // 1 or 2
  double sourceSampleRate = 44100.0;  // the clip's rate (44100 when unknown)
  bool warpEnabled = false;           // use the markers
  bool stretchEnabled = true;         // keep pitch while changing speed
  std::vector<WarpMarker> markers;
  bool rangeEnabled = false;  // render only [rangeStart, rangeEnd) of the source
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
  double sourceTempo = 120.0;         // tempo of the material
  double targetTempo = 120.0;         // tempo at which the result must play
  double outputSampleRate = 44100.0;  // the engine's rate
  double tune = 0.0;                  // semitones, -24..+24
  bool loopContext = true;  // material around the range is taken cyclically from the range
  const std::atomic<bool>* cancel = nullptr;  // borrowed: the job's cancel flag
};

}  // namespace tw::warp
