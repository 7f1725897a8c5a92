#pragma once
// Linear read of one stereo frame from interleaved samples, shared by the layers' clip and warp
// render reads and the real-time stretcher.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tw {

// Reads frame position `pos` of interleaved `data` (`n` frames of `ch` channels, `sampleCount`
// samples) into l and r, linearly between frame floor(pos) and the next one; past the last frame
// the next one is `windowStart` when `wrapToStart`, else the last frame. A mono source gives both
// sides the same value. False (l and r untouched) for no frames or channels, or a frame outside
// the samples. Any thread; allocates nothing.
inline bool ReadInterleaved(const float* data, size_t sampleCount, int ch, double pos, int64_t n, bool wrapToStart,
                            int64_t windowStart, float& l, float& r) {
  if (n <= 0 || ch <= 0) return false;
  const int64_t i = static_cast<int64_t>(std::floor(pos));
  int64_t j = i + 1;
  if (j >= n) j = wrapToStart ? windowStart : n - 1;
  const float t = static_cast<float>(pos - static_cast<double>(i));
  const size_t ia = static_cast<size_t>(i) * static_cast<size_t>(ch);
  const size_t ja = static_cast<size_t>(j) * static_cast<size_t>(ch);
  if (i < 0 || ia + static_cast<size_t>(std::min(ch, 2)) > sampleCount ||
      ja + static_cast<size_t>(std::min(ch, 2)) > sampleCount)
    return false;
  if (ch == 1) {
    l = r = data[ia] + (data[ja] - data[ia]) * t;
  } else {
    l = data[ia] + (data[ja] - data[ia]) * t;
    r = data[ia + 1] + (data[ja + 1] - data[ia + 1]) * t;
  }
  return true;
}

}  // namespace tw
