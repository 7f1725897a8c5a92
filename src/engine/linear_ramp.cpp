#include "engine/linear_ramp.h"

#include <algorithm>

namespace tw {

LinearRamp::LinearRamp(int points) {
  const int n = std::max(points, 1);
  table_.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) table_[static_cast<size_t>(i)] = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 1.0f;
}

}  // namespace tw
