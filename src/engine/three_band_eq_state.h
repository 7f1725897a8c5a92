#pragma once
// The state of the classic three-band equaliser built from two cascaded one-pole low-pass
// chains. The master keeps a stereo pair of them.

namespace tw {

struct ThreeBandEqState {
  double lf = 0.0;                                        // low coefficient
  double f1p0 = 0.0, f1p1 = 0.0, f1p2 = 0.0, f1p3 = 0.0;  // low-filter poles
  double hf = 0.0;                                        // high coefficient
  double f2p0 = 0.0, f2p1 = 0.0, f2p2 = 0.0, f2p3 = 0.0;  // high-filter poles
  double sdm1 = 0.0, sdm2 = 0.0, sdm3 = 0.0;              // sample delays
  double lg = 0.0, mg = 0.0, hg = 0.0;                    // low, mid and high gains
};

// Zeroes the state, then lf = 2 sin(pi x lowFreq / mixRate), hf = 2 sin(pi x highFreq /
// mixRate) and the three gains 1. Any thread (the state is the caller's).
void InitThreeBandEqState(ThreeBandEqState& state, int lowFreq, int highFreq, int mixRate);

}  // namespace tw
