// The yardstick the waveform benchmarks put the peaks beside: one plain pass over interleaved
// stereo samples keeping each channel's minimum and maximum per run of frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace tw::bench {

// `peaks` holds 4 values a point (left min, left max, right min, right max).
inline void PlainMinMaxPass(const float* data, int64_t frames, int points, std::vector<float>& peaks) {
  const int64_t run = (frames + points - 1) / points;
  for (int64_t point = 0; point < points; ++point) {
    float lo[2] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    float hi[2] = {-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
    const int64_t end = std::min(frames, (point + 1) * run);
    for (int64_t f = point * run; f < end; ++f) {
      for (int c = 0; c < 2; ++c) {
        const float v = data[2 * f + c];
        lo[c] = std::min(lo[c], v);
        hi[c] = std::max(hi[c], v);
      }
    }
    for (int c = 0; c < 2; ++c) {
      peaks[static_cast<size_t>(4 * point + 2 * c)] = lo[c];
      peaks[static_cast<size_t>(4 * point + 2 * c + 1)] = hi[c];
    }
  }
}

}  // namespace tw::bench
