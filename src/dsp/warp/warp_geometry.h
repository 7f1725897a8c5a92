#pragma once
// The geometry step of a warp render: validates a request and lays its beat timeline out on
// output frames as a WarpSegmentTable.
#include <string>
#include <vector>

#include "dsp/warp/layer_warp_render_request.h"
#include "dsp/warp/warp_map.h"
#include "dsp/warp/warp_segment_table.h"

namespace tw::warp {

// What BuildWarpOutputGeometry returns beside the table's segments.
struct WarpOutputGeometry {
  int64_t outputFrames = 0;
  double contentBeats = 0.0;
  double lastSourcePosition = 0.0;
  bool unityRate = true;
};

// Lays `segments` out on output frames at `outputSampleRate` for `targetTempo`;
// `sampleRateRatio` is source rate / output rate. Fills table.segments and `geometry`; returns
// false when no output can be laid out (bad numbers, or fewer output frames than segments).
// Any thread.
bool BuildWarpOutputGeometry(const std::vector<WarpMapSegment>& segments, double targetTempo,
                             double outputSampleRate, double sampleRateRatio,
                             WarpSegmentTable& table, WarpOutputGeometry& geometry);

// Validates `request` and fills `table`. Returns false with `error` set to the first failure's
// message ("Warp render cancelled.", "Warp render contains too many markers.", ...). Any thread.
bool PrepareLayerWarpGeometry(const LayerWarpRenderRequest& request, WarpSegmentTable& table,
                              std::string& error);

}  // namespace tw::warp
