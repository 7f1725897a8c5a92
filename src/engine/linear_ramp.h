#pragma once
// A linear 0..1 table used for gain ramps.
#include <vector>

namespace tw {

class LinearRamp {
 public:
  // A table of max(points, 1) values rising linearly from 0 to 1; gain 1, position 0.
  explicit LinearRamp(int points);

  const std::vector<float>& table() const { return table_; }
  float gain() const { return gain_; }
  int position() const { return position_; }

 private:
  std::vector<float> table_;
  float gain_ = 1.0f;
  int position_ = 0;
};

}  // namespace tw
