#pragma once
// A linear 0..1 gain table with a read position and a gain; the Song keeps two of 44100 points.
#include <cstdint>
#include <vector>

namespace tw {

struct LinearRamp {
  // table = MakeFloatRange(0, 1, points): 0, 1 / (points - 1), ... while the value does not
  // exceed 1 (just {0} for fewer than two points); position 0, gain 1.
  explicit LinearRamp(int points);

  int64_t position = 0;
  double gain = 1.0;
  int pointCount = 0;
  std::vector<float> table;
};

}  // namespace tw
