/*
 * Turns loose warp markers into contiguous straight pieces and converts between source frames and
 * beats along them. Building pins both ends of the clip, drops or clamps unusable markers, sorts
 * the rest and forces their beats to rise, so the lookups can scan the pieces in order and
 * interpolate inside one. Slicing cuts the same pieces to a frame range and moves them to start at
 * beat 0. The lookups and slices read what the last build stored, so build comes first.
 */
#include "dsp/warp/warp_map.h"

#include <algorithm>
#include <cmath>

#include "dsp/warp/warp_checks.h"

namespace tw::warp {

namespace {

struct MapPoint {
  int64_t frame = 0;
  double beat = 0.0;
};

}  // namespace

// Uses the stored sample rate and target tempo, so both must be set and positive before the call.
// For example, 48000 frames at 48 kHz laid on 2 beats at 60 BPM give 1 source second, 2 target
// seconds, rate 0.5 and stretch 2.
WarpMapSegment WarpMap::makeSegment_(int64_t sourceStart, int64_t sourceEnd, double startBeat,
                                     double endBeat) const {
  WarpMapSegment s;
  s.sourceStart = sourceStart;
  s.sourceEnd = sourceEnd;
  s.startBeat = startBeat;
  s.endBeat = endBeat;
  s.sourceSeconds = static_cast<double>(sourceEnd - sourceStart) / sampleRate_;
  s.targetSeconds = (endBeat - startBeat) * 60.0 / targetTempo_;
  s.rate = s.sourceSeconds / std::max(s.targetSeconds, 1e-12);
  s.stretch = s.targetSeconds / std::max(s.sourceSeconds, 1e-12);
  return s;
}

bool WarpMap::build(const std::vector<WarpMarker>& markers, int64_t frameCount, double sampleRate,
                    double sourceTempo, double targetTempo) {
  segments_.clear();
  frameCount_ = std::max<int64_t>(frameCount, 1);
  sampleRate_ = sampleRate;
  targetTempo_ = targetTempo;
  if (!IsPositiveFinite(sampleRate) || !IsPositiveFinite(sourceTempo) ||
      !IsPositiveFinite(targetTempo)) {
    return false;
  }
  // Length of the clip in beats at its own tempo; the target tempo changes how long a beat lasts,
  // not how many there are.
  const double totalBeats = static_cast<double>(frameCount_) / sampleRate * sourceTempo / 60.0;

  std::vector<MapPoint> found;
  found.reserve(markers.size());
  for (const WarpMarker& m : markers) {
    if (!std::isfinite(m.TargetBeat)) continue;
    const int64_t frame = std::min(m.SourceFrame, frameCount_);
    // The first and last frames are pinned below, so a marker on or beyond either end is dropped.
    if (frame <= 0 || frame >= frameCount_) continue;
    found.push_back({frame, std::clamp(m.TargetBeat, 0.0, totalBeats)});
  }
  std::sort(found.begin(), found.end(), [](const MapPoint& a, const MapPoint& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.beat < b.beat;
  });

  std::vector<MapPoint> points;
  points.reserve(found.size() + 2);
  points.push_back({0, 0.0});
  for (const MapPoint& p : found) {
    if (points.size() >= 2 && p.frame == points.back().frame) {
      points.back() = p;  // sorted by beat within a frame: the largest beat wins
    } else {
      points.push_back(p);
    }
  }
  points.push_back({frameCount_, totalBeats});

  // Beats must rise strictly; lift late points and keep room for the ones after them.
  const size_t n = points.size();
  // The step is at most a quarter of the even spacing, so the lifted points fit in a short clip.
  // With 4 beats in total and markers at beats 3 and 2 in frame order, the second is lifted to
  // 3.000001, and the piece between them becomes almost instantaneous.
  const double eps = n >= 3 ? std::min(totalBeats / (4.0 * static_cast<double>(n)), 1e-6) : 0.0;
  for (size_t i = 1; i + 1 < n; ++i) {
    const double low = points[i - 1].beat + eps;
    const double high = std::max(totalBeats - static_cast<double>(n - 1 - i) * eps, low);
    points[i].beat = std::max(std::min(points[i].beat, high), low);
  }

  for (size_t i = 0; i + 1 < n; ++i) {
    const MapPoint& a = points[i];
    const MapPoint& b = points[i + 1];
    if (a.frame < b.frame && a.beat < b.beat) {
      segments_.push_back(makeSegment_(a.frame, b.frame, a.beat, b.beat));
    }
  }
  return !segments_.empty();
}

double WarpMap::sourceFrameAtBeat(double beat) const {
  if (segments_.empty()) return 0.0;
  const double x = std::max(beat, 0.0);
  const WarpMapSegment* s = &segments_.back();
  for (const WarpMapSegment& seg : segments_) {
    // A beat on a join picks the earlier piece, whose end is the next one's start. Beats past the
    // end keep the last piece, where t is clamped to 1.
    if (seg.endBeat >= x) {
      s = &seg;
      break;
    }
  }
  const double t =
      std::clamp((x - s->startBeat) / std::max(s->endBeat - s->startBeat, 1e-12), 0.0, 1.0);
  return static_cast<double>(s->sourceStart) +
         t * static_cast<double>(s->sourceEnd - s->sourceStart);
}

double WarpMap::beatAtSourceFrame(double frame) const {
  if (segments_.empty()) return 0.0;
  const double x = std::clamp(frame, 0.0, static_cast<double>(frameCount_));
  const WarpMapSegment* s = &segments_.back();
  for (const WarpMapSegment& seg : segments_) {
    if (static_cast<double>(seg.sourceEnd) >= x) {
      s = &seg;
      break;
    }
  }
  const double t = std::clamp(
      (x - static_cast<double>(s->sourceStart)) /
          std::max(static_cast<double>(s->sourceEnd - s->sourceStart), 1.0),
      0.0, 1.0);
  return s->startBeat + t * (s->endBeat - s->startBeat);
}

std::vector<WarpMapSegment> WarpMap::slice(int64_t start, int64_t end) const {
  std::vector<WarpMapSegment> out;
  if (segments_.empty() || frameCount_ <= 0 || !(sampleRate_ > 0.0) || !(targetTempo_ > 0.0)) {
    return out;
  }
  // An empty or reversed range still covers one frame, because the start is held inside the clip
  // and the end at least one frame after it.
  const int64_t a = std::clamp<int64_t>(start, 0, std::max<int64_t>(frameCount_ - 1, 0));
  int64_t b = std::min(end, frameCount_);
  b = std::max(b, a + 1);

  // Beat of frame a; the last end beat when a lies past every segment.
  const double f = beatAtSourceFrame(static_cast<double>(a));

  auto beatIn = [](const WarpMapSegment& s, int64_t frame) {
    const double len = static_cast<double>(s.sourceEnd - s.sourceStart);
    return s.startBeat + static_cast<double>(frame - s.sourceStart) / len * (s.endBeat - s.startBeat);
  };
  for (const WarpMapSegment& seg : segments_) {
    const int64_t lo = std::max(a, seg.sourceStart);
    const int64_t hi = std::min(seg.sourceEnd, b);
    if (lo >= hi) continue;
    // Subtracting the beat of the slice's start rebases the piece; the floors stop rounding from
    // giving a negative or reversed beat.
    const double startBeat = std::max(beatIn(seg, lo) - f, 0.0);
    const double endBeat = std::max(beatIn(seg, hi) - f, startBeat);
    if (startBeat < endBeat) out.push_back(makeSegment_(lo, hi, startBeat, endBeat));
  }
  if (out.empty()) return out;

  // Any remaining offset of the first piece is taken off all of them, and each is remade so that
  // its seconds and rate match the moved beats.
  const double g = out.front().startBeat;
  if (g != 0.0) {
    for (WarpMapSegment& s : out) {
      const double startBeat = std::max(s.startBeat - g, 0.0);
      const double endBeat = std::max(s.endBeat - g, startBeat);
      s = makeSegment_(s.sourceStart, s.sourceEnd, startBeat, endBeat);
    }
  }
  out.front().startBeat = 0.0;
  return out;
}

}  // namespace tw::warp
