/*
 * Computes the biquad coefficients of a peaking EQ band from its frequency, gain and bandwidth.
 */
#include "dsp/effects/peaking_eq_band.h"

#include <cmath>
#include <numbers>

namespace tw {

void PeakingEqBand::design(double frequency, double gainDb, double bandwidth, double sampleRate) {
  if (!(sampleRate > 0.0)) return;
  const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
  const double A = std::pow(10.0, gainDb / 40.0);
  double s = std::sin(w);
  // Avoids 0/0 at a frequency of 0; alpha then becomes 0, numerator and denominator match, and the
  // band leaves the signal unchanged.
  if (s == 0.0) s = 1.0;
  const double alpha = std::sin(w) * std::sinh(std::numbers::ln2 / 2.0 * bandwidth * w / s);
  const double c = std::cos(w);
  b0_ = 1.0 + alpha * A;
  b1_ = -2.0 * c;
  b2_ = 1.0 - alpha * A;
  a0_ = 1.0 + alpha / A;
  a1_ = -2.0 * c;
  a2_ = 1.0 - alpha / A;
}

}  // namespace tw
