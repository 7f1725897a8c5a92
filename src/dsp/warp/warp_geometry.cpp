/*
 * Turns a layer's warp map into a table that pairs runs of whole output frames with source ranges
 * and rates. PrepareLayerWarpGeometry() validates the request, builds the map, takes all of it or
 * a slice, and passes the segments to BuildWarpOutputGeometry(), which does the rounding to
 * frames. The totals and the source range are then copied into the table. A failed preparation
 * leaves a message in the error and an empty table.
 */
#include "dsp/warp/warp_geometry.h"

#include <algorithm>
#include <cmath>

#include "dsp/warp/warp_checks.h"

namespace tw::warp {

namespace {

constexpr size_t kMaxMarkers = 8192;

// A request without a cancel flag cannot be cancelled. Relaxed order is enough because the flag
// guards no other data.
bool Cancelled(const LayerWarpRenderRequest& r) {
  return r.cancel != nullptr && r.cancel->load(std::memory_order_relaxed);
}

}  // namespace

// Expects the segments in beat order, as the end of the last one is taken as the length of the
// whole content. When it returns false, the table has no segments and the geometry holds its
// defaults.
bool BuildWarpOutputGeometry(const std::vector<WarpMapSegment>& segments, double targetTempo,
                             double outputSampleRate, double sampleRateRatio,
                             WarpSegmentTable& table, WarpOutputGeometry& geometry) {
  table.segments.clear();
  geometry = WarpOutputGeometry{};
  if (segments.empty()) return false;
  const double w = segments.back().endBeat;
  if (!IsPositiveFinite(targetTempo) || !IsPositiveFinite(outputSampleRate) || !IsPositiveFinite(w)) {
    return false;
  }
  // At tempo 120 and 48000 Hz a beat lasts 24000 frames.
  const double framesPerBeat = 60.0 / targetTempo * outputSampleRate;

  std::vector<const WarpMapSegment*> contributing;
  contributing.reserve(segments.size());
  for (const WarpMapSegment& s : segments) {
    if (s.startBeat >= w - 1e-12) break;
    // Drops segments of practically no length, which also keeps the division for the fraction
    // below away from zero. The pointers refer to the caller's vector.
    if (std::min(s.endBeat, w) > s.startBeat + 1e-12) contributing.push_back(&s);
  }
  const size_t n = contributing.size();
  const double totalFrames = framesPerBeat * w;
  if (!(totalFrames < 9.0e18)) return false;  // beyond any signed 64-bit frame count
  const int64_t g = std::max<int64_t>(1, std::llrint(totalFrames));
  // Each segment needs a frame of its own, so a timeline with fewer frames than segments is
  // refused.
  if (n == 0 || g < static_cast<int64_t>(n)) return false;

  const double x = sampleRateRatio;
  bool unity = true;
  int64_t m = 0;
  table.segments.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const WarpMapSegment& s = *contributing[i];
    const double endBeat = std::min(s.endBeat, w);
    // A segment that runs past the content end gives up source in proportion: beats 2 to 6 cut at
    // 5 keep 0.75, so source 1000 to 5000 ends at 4000.
    const double fraction = std::clamp((endBeat - s.startBeat) / (s.endBeat - s.startBeat), 0.0, 1.0);
    const double sourceStart = static_cast<double>(s.sourceStart);
    const double sourceEnd =
        sourceStart + fraction * static_cast<double>(s.sourceEnd - s.sourceStart);
    // Ends are rounded from the absolute beat, so rounding errors do not add up, and the last one
    // is the total itself. With 5 frames, 3 segments and the first two ends rounding to 0, the
    // ends become 1, 2 and 5.
    const int64_t wantedEnd =
        i + 1 == n ? g : std::max<int64_t>(0, std::llrint(endBeat * framesPerBeat));
    // Every segment gets at least one frame and leaves one for each segment after it.
    const int64_t outputEnd =
        std::min<int64_t>(static_cast<int64_t>(i) + g - static_cast<int64_t>(n) + 1,
                          std::max(wantedEnd, m + 1));
    // The rate is source frames per output frame, taken from the rounded length so that the
    // segment covers its source range exactly: 44100 over 48000 gives 0.91875.
    table.segments.push_back({m, outputEnd, sourceStart, sourceEnd,
                              (sourceEnd - sourceStart) / static_cast<double>(outputEnd - m)});
    // The next segment starts where this one ends, leaving no gap or overlap.
    m = outputEnd;
    // One segment whose rate differs from 1 by more than about two millionths clears the flag for
    // the whole table.
    if (std::fabs(x * s.rate - x) > std::max(2e-6 * std::fabs(x), 1e-9)) unity = false;
  }
  if (m == 0) {
    table.segments.clear();
    return false;
  }
  geometry.outputFrames = m;
  geometry.contentBeats = w;
  geometry.lastSourcePosition = table.segments.back().sourceEnd;
  geometry.unityRate = unity;
  return true;
}

bool PrepareLayerWarpGeometry(const LayerWarpRenderRequest& request, WarpSegmentTable& table,
                              std::string& error) {
  table = WarpSegmentTable{};
  if (Cancelled(request)) return Fail(error, "Warp render cancelled.");
  if (request.source.data() == nullptr) return Fail(error, "Warp render source is missing.");
  if (request.channels != 1 && request.channels != 2) {
    return Fail(error, "Warp render currently supports mono or stereo source audio.");
  }
  if (request.frames <= 0 || !IsPositiveFinite(request.sourceSampleRate) ||
      !IsPositiveFinite(request.outputSampleRate) || !IsPositiveFinite(request.sourceTempo) ||
      !IsPositiveFinite(request.targetTempo)) {
    return Fail(error, "Warp render timing/source metadata is invalid.");
  }
  // Overflow-safe form of samples < channels * frames.
  if (static_cast<int64_t>(request.source.size()) / request.channels < request.frames) {
    return Fail(error, "Warp render source buffer is shorter than its declared frame count.");
  }
  // An empty list that outlives the call lets the reference below bind either way without copying
  // the markers. With warping off, the request's markers are neither counted nor checked.
  static const std::vector<WarpMarker> kNoMarkers;
  const std::vector<WarpMarker>& markers = request.warpEnabled ? request.markers : kNoMarkers;
  if (markers.size() > kMaxMarkers) return Fail(error, "Warp render contains too many markers.");
  for (const WarpMarker& m : markers) {
    if (Cancelled(request)) return Fail(error, "Warp render cancelled.");
    if (!std::isfinite(m.TargetBeat)) return Fail(error, "Warp render contains a non-finite marker.");
  }

  WarpMap map;
  if (!map.build(markers, request.frames, request.sourceSampleRate, request.sourceTempo,
                 request.targetTempo)) {
    return Fail(error, "Warp map could not be built from the Layer snapshot.");
  }

  int64_t start = 0;
  int64_t end = request.frames;
  std::vector<WarpMapSegment> segments;
  if (request.rangeEnabled) {
    start = std::clamp<int64_t>(request.rangeStart, 0, std::max<int64_t>(request.frames - 1, 0));
    // The range keeps at least one frame: in a clip of 1000 frames, 500 to 300 becomes 500 to 501,
    // and 1200 to 1100 becomes 999 to 1000.
    end = request.rangeEnd > request.frames ? request.frames : std::max(request.rangeEnd, start + 1);
    segments = map.slice(start, end);
  } else {
    segments = map.segments();
  }
  if (segments.empty()) return Fail(error, "Warp Source Range contains no playable segments.");
  if (!IsPositiveFinite(segments.back().endBeat)) {
    return Fail(error, "Warp target timeline has no positive duration.");
  }

  WarpOutputGeometry geometry;
  // The sample-rate ratio passed here affects only the unity test, not the frame counts.
  if (!BuildWarpOutputGeometry(segments, request.targetTempo, request.outputSampleRate,
                               request.sourceSampleRate / request.outputSampleRate, table,
                               geometry)) {
    table = WarpSegmentTable{};
    return Fail(error, "Warp target timeline could not be converted to output-frame geometry.");
  }
  table.outputFrames = geometry.outputFrames;
  table.contentBeats = geometry.contentBeats;
  // The range is in source frames with its end exclusive, and spans the whole clip when no range
  // is enabled.
  table.rangeStart = static_cast<double>(start);
  table.rangeEnd = static_cast<double>(end);
  table.unityRate = geometry.unityRate;
  return true;
}

}  // namespace tw::warp
