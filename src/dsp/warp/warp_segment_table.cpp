/*
 * Converts between output frames and source positions of a warp by a linear mapping inside the
 * segment that holds the value. The forward lookup starts from the caller's cursor, walks along
 * the segments and falls back to a full scan; the reverse lookup scans from the front. Both refuse
 * an empty table and non-finite input first, and hold results just below a segment's exclusive
 * end.
 */
#include "dsp/warp/warp_segment_table.h"

#include <algorithm>
#include <cmath>

namespace tw::warp {

namespace {

bool Contains(const WarpOutputSegment& s, double x) {
  return static_cast<double>(s.outputStart) <= x && x < static_cast<double>(s.outputEnd);
}

}  // namespace

bool WarpSegmentTable::sourcePositionAt(double outputFrame, size_t& cursor,
                                        double& sourcePosition) const {
  sourcePosition = 0.0;
  const double x = outputFrame;
  if (segments.empty() || !std::isfinite(x)) return false;
  if (cursor >= segments.size()) cursor = 0;
  const WarpOutputSegment& first = segments.front();
  const WarpOutputSegment& last = segments.back();
  if (x < static_cast<double>(first.outputStart) - 1e-9 ||
      x > static_cast<double>(last.outputEnd) + 1e-9) {
    return false;
  }
  // The end frame belongs to no half-open segment, so it maps to 1e-9 before the last source end.
  if (x >= static_cast<double>(last.outputEnd)) {
    cursor = segments.size() - 1;
    sourcePosition = std::max(last.sourceEnd - 1e-9, last.sourceStart);
    return std::isfinite(sourcePosition);
  }
  size_t c = cursor;
  if (!Contains(segments[c], x)) {
    while (x >= static_cast<double>(segments[c].outputEnd) && c + 1 < segments.size()) ++c;
    while (c > 0 && x < static_cast<double>(segments[c].outputStart)) --c;
    // The walk relies on contiguous, ordered segments; where it misses, the scan tries each one.
    if (!Contains(segments[c], x)) {
      bool found = false;
      for (size_t i = 0; i < segments.size(); ++i) {
        if (Contains(segments[i], x)) {
          c = i;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
  }
  cursor = c;
  const WarpOutputSegment& s = segments[c];
  if (!(std::isfinite(s.rate) && s.rate > 0.0)) return false;
  // With outputStart 100, sourceStart 400 and rate 2, frame 110.5 gives 400 + 10.5 * 2 = 421.
  const double p = s.sourceStart + (x - static_cast<double>(s.outputStart)) * s.rate;
  sourcePosition = std::clamp(p, s.sourceStart, std::max(s.sourceStart, s.sourceEnd - 1e-9));
  if (!std::isfinite(sourcePosition)) {
    sourcePosition = 0.0;
    return false;
  }
  return true;
}

bool WarpSegmentTable::outputFrameAt(double sourcePosition, double& outputFrame) const {
  outputFrame = 0.0;
  const double x = sourcePosition;
  if (segments.empty() || !std::isfinite(x)) return false;
  const WarpOutputSegment& first = segments.front();
  const WarpOutputSegment& last = segments.back();
  if (x < first.sourceStart - 1e-9 || x > last.sourceEnd + 1e-9) return false;
  if (x >= last.sourceEnd) {
    outputFrame = std::max(static_cast<double>(last.outputEnd) - 1e-9,
                           static_cast<double>(last.outputStart));
    return last.outputStart < last.outputEnd;
  }
  for (const WarpOutputSegment& s : segments) {
    if (!(std::isfinite(s.rate) && s.rate > 0.0) || s.outputStart >= s.outputEnd) return false;
    // The window is shifted down by 1e-9, so a position a rounding error below a boundary goes to
    // the next segment, where the max below turns the negative offset into 0.
    if (s.sourceStart - 1e-9 <= x && x < s.sourceEnd - 1e-9) {
      const double start = static_cast<double>(s.outputStart);
      const double f = start + std::max(x - s.sourceStart, 0.0) / s.rate;
      outputFrame = std::clamp(f, start, std::max(start, static_cast<double>(s.outputEnd) - 1e-9));
      return true;
    }
  }
  for (const WarpOutputSegment& s : segments) {
    if (std::fabs(s.sourceStart - x) <= 1e-9) {
      outputFrame = static_cast<double>(s.outputStart);
      return true;
    }
  }
  return false;
}

}  // namespace tw::warp
