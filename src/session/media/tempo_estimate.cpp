/*
 * Relates a loop's length to musical time by trying a fixed set of power-of-two bar counts and
 * keeping the one whose tempo lies closest to a target. The estimate runs that search with preset
 * limits and replaces unusable results with defaults.
 */
#include "session/media/tempo_estimate.h"

#include <cmath>
#include <limits>

namespace tw {

namespace {
constexpr double kCandidateBars[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024,
                                     0.0625, 0.125, 0.25, 0.5};
}

double BpmFromLengthAndBars(int frames, double bars, double sampleRate) {
  if (frames <= 0 || !std::isfinite(bars) || bars <= 0.0 || !std::isfinite(sampleRate) ||
      sampleRate <= 0.0)
    return 0.0;
  const double framesPerBar = static_cast<double>(frames) / bars;
  if (!std::isfinite(framesPerBar) || framesPerBar <= 0.0) return 0.0;
  // 88200 frames in one bar at 44100 Hz last 2 seconds, so 60 / 2 * 4 gives 120 BPM.
  return 60.0 / (framesPerBar / sampleRate) * 4.0;
}

double PickBarCountForTempo(int frames, double minBpm, double maxBpm, double targetBpm,
                            double* bpmOut, double sampleRate) {
  double best = 0.0;
  double bestBpm = 0.0;
  double bestDistance = std::numeric_limits<double>::max();
  for (double b : kCandidateBars) {
    const double t = BpmFromLengthAndBars(frames, b, sampleRate);
    if (t >= minBpm && t <= maxBpm && std::fabs(t - targetBpm) < bestDistance) {
      best = b;
      bestBpm = t;
      bestDistance = std::fabs(t - targetBpm);
    }
  }
  if (best == 0.0) {
    bestDistance = std::numeric_limits<double>::max();
    for (double b : kCandidateBars) {
      const double t = BpmFromLengthAndBars(frames, b, sampleRate);
      if (std::fabs(t - targetBpm) < bestDistance) {
        best = b;
        bestBpm = t;
        bestDistance = std::fabs(t - targetBpm);
      }
    }
  }
  if (bpmOut) *bpmOut = bestBpm;
  return best;
}

void EstimateBarsAndBpm(int frames, double* bars, double* bpm, double sampleRate) {
  double t = 0.0;
  const double b = PickBarCountForTempo(frames, 1.0, 999.0, 120.0, &t, sampleRate);
  if (bars) *bars = (std::isfinite(b) && b > 0.0) ? b : 1.0;
  // With 0 frames every candidate yields 0 BPM, the fallback pass keeps the first one, 1 bar, and
  // the 0 becomes 120 here.
  if (bpm) *bpm = (std::isfinite(t) && t > 0.0) ? t : 120.0;
}

}  // namespace tw
