#pragma once
// One warp render pass: linear resampling when no stretching is wanted, else the segment
// renderer that runs the phase vocoder per segment and joins segments with short crossfades.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dsp/warp/layer_warp_render_output.h"
#include "dsp/warp/layer_warp_render_request.h"
#include "dsp/warp/layer_warp_segment_render_cache.h"
#include "dsp/warp/warp_segment_table.h"

namespace tw::warp {

// The source of a segment render: interleaved samples with their layout.
struct WarpRenderSource {
  int32_t channels = 0;
  double sampleRate = 0.0;
  int64_t frames = 0;
  std::span<const float> samples;
};

// Renders `request` into `output`; with `cache`, reuses and refreshes its segment entries.
// Returns false with `error` set on failure (then `output` is incomplete). Warp worker thread.
bool RenderLayerWarp(const LayerWarpRenderRequest& request, LayerWarpRenderOutput& output,
                     std::string& error, std::vector<LayerWarpSegmentCacheEntry>* cache = nullptr);

// Renders every segment of `segments` with its own phase vocoder at pitch ratio `pitchRatio`
// and crossfades the joins. Returns false with `error` set on failure. Warp worker thread.
bool RenderPitchWarpSegments(const WarpRenderSource& source,
                             const std::vector<WarpOutputSegment>& segments, int64_t outputFrames,
                             double outputSampleRate, double pitchRatio, bool loopContext,
                             double rangeStart, double rangeEnd, const std::atomic<bool>* cancel,
                             std::vector<LayerWarpSegmentCacheEntry>* cache,
                             LayerWarpRenderOutput& output, std::string& error);

// Crossfade base length at `outputSampleRate`: 6 ms, at least 32 and at most 512 frames.
int64_t WarpCrossfadeFrames(double outputSampleRate);

}  // namespace tw::warp
