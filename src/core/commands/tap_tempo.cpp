/*
 * Turns the spacing of taps into a tempo by averaging a short sliding window of intervals kept
 * between calls.
 */
#include "core/commands/tap_tempo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tw {

namespace {

constexpr int kMaxIntervals = 4;
constexpr double kMaxIntervalSeconds = 2.5;

// Core thread only.
int64_t gLastTapNs = 0;
double gIntervals[kMaxIntervals] = {};
int gIntervalCount = 0;

}  // namespace

bool TapTempo(CoreClock& clock, double& bpm) {
  const int64_t now = clock.nowNs();
  const int64_t last = gLastTapNs;
  gLastTapNs = now;
  if (last == 0) return false;
  const double interval = static_cast<double>(now - last) / 1e9;
  // The late tap stays as the reference, so the next one can already give a tempo.
  if (!std::isfinite(interval) || interval <= 0.0 || interval > kMaxIntervalSeconds) {
    gIntervalCount = 0;
    return false;
  }
  // Drops the oldest: 0.5, 0.5, 0.6, 0.4 and then 0.5 leave a mean of 0.5 s, 120 BPM.
  if (gIntervalCount == kMaxIntervals) {
    std::copy(gIntervals + 1, gIntervals + kMaxIntervals, gIntervals);
    --gIntervalCount;
  }
  gIntervals[gIntervalCount++] = interval;
  double sum = 0.0;
  for (int i = 0; i < gIntervalCount; ++i) sum += gIntervals[i];
  const double mean = sum / gIntervalCount;
  if (!std::isfinite(mean) || mean <= 0.0) return false;
  bpm = std::clamp(60.0 / mean, 1.0, 999.0);
  return true;
}

void ResetTapTempoForTesting() {
  gLastTapNs = 0;
  gIntervalCount = 0;
}

}  // namespace tw
