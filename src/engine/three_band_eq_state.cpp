/*
 * Derives both filter coefficients from the frequencies as fractions of mixRate, which must not be
 * 0; calling it again also clears the filter memory.
 */
#include "engine/three_band_eq_state.h"

#include <cmath>
#include <numbers>

namespace tw {

void InitThreeBandEqState(ThreeBandEqState& state, int lowFreq, int highFreq, int mixRate) {
  state = ThreeBandEqState{};
  state.lf = 2.0 * std::sin(std::numbers::pi * static_cast<double>(lowFreq) / static_cast<double>(mixRate));
  state.hf = 2.0 * std::sin(std::numbers::pi * static_cast<double>(highFreq) / static_cast<double>(mixRate));
  state.lg = 1.0;
  state.mg = 1.0;
  state.hg = 1.0;
}

}  // namespace tw
