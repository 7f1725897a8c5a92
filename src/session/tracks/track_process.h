#pragma once
// The gain laws of a track's block render.
#include <utility>

namespace tw {

// (left, right) gains of position p (non-finite counts as 0.5, else clamped to [0, 1]).
// Law 0 linear (1 - p, p); law 2 balance; any other law constant power. Any thread.
std::pair<float, float> ComputePanGains(float p, int law);
// (input gain, playback gain) for a monitor style: 1 input only; 0 with auto monitoring the
// curve's pair for `mon`; 0 without it (0, playback side) for audio tracks and (0, 1) for the
// rest; any other style (0, 1). Any thread.
std::pair<float, float> ComputeMonitorGains(int monitorStyle, bool autoMonitorActive, float mon, int curve,
                                            bool audioTrack);

}  // namespace tw
