/*
 * Filters a track's samples through peaking biquads in series, each band feeding the next.
 * set_band stores the parameters, derives the coefficients and clears the band's history;
 * set_sample_rate recomputes coefficients but keeps history. Nothing here locks, so changes must
 * not overlap process_sample.
 */
#include "session/track_eq.h"

#include <cmath>
#include <iostream>
#include <numbers>

namespace tw {

TrackEq::TrackEq(int bandCount, double sampleRate) : bands_(static_cast<size_t>(bandCount > 0 ? bandCount : 0)) {
  sampleRate_ = sampleRate;
}

std::unique_ptr<TrackEq> TrackEq::make_track_default() {
  auto eq = std::make_unique<TrackEq>(3, 44100.0);
  eq->set_band(0, 160.0, 0.0, 1.0);
  eq->set_band(1, 3400.0, 0.0, 1.0);
  eq->set_band(2, 7500.0, 0.0, 1.0);
  return eq;
}

// Peaking filter with the bandwidth in octaves (the common audio-EQ cookbook form).
void TrackEq::compute_(Band& band) const {
  if (!(sampleRate_ > 0.0)) return;
  const double w = 2.0 * std::numbers::pi * band.frequency / sampleRate_;
  // Divided by 40 because the peak gain is A squared. At 0 dB A is 1, so the b and a coefficients
  // match and the band is flat.
  const double A = std::pow(10.0, band.gainDb / 40.0);
  // Avoids 0/0 below when w is 0; alpha still becomes 0 through its sin(w) factor.
  double s = std::sin(w);
  if (s == 0.0) s = 1.0;
  const double alpha = std::sin(w) * std::sinh(std::numbers::ln2 / 2.0 * band.bandwidth * w / s);
  const double c = std::cos(w);
  band.b0 = 1.0 + alpha * A;
  band.b1 = -2.0 * c;
  band.b2 = 1.0 - alpha * A;
  band.a0 = 1.0 + alpha / A;
  band.a1 = -2.0 * c;
  band.a2 = 1.0 - alpha / A;
}

void TrackEq::set_band(int index, double frequency, double gainDb, double bandwidth) {
  if (index < 0 || static_cast<size_t>(index) >= bands_.size()) {
    std::cerr << "Invalid band index" << std::endl;
    return;
  }
  Band& band = bands_[static_cast<size_t>(index)];
  band.frequency = frequency;
  band.gainDb = gainDb;
  band.bandwidth = bandwidth;
  compute_(band);
  band.x1 = band.x2 = band.y1 = band.y2 = 0.0;
}

void TrackEq::set_band_gain(int index, double gainDb) {
  if (index < 0 || static_cast<size_t>(index) >= bands_.size()) return;
  const Band& band = bands_[static_cast<size_t>(index)];
  // Goes through set_band, so a gain change also clears the band's history.
  set_band(index, band.frequency, gainDb, band.bandwidth);
}

void TrackEq::set_sample_rate(double sampleRate) {
  // The negated test also rejects NaN.
  if (!(sampleRate > 0.0) || std::fabs(sampleRate - sampleRate_) <= 1e-9) return;
  sampleRate_ = sampleRate;
  for (Band& band : bands_) compute_(band);
}

float TrackEq::process_sample(float x) {
  float v = x;
  for (Band& b : bands_) {
    const double in = v;
    // Coefficients are stored unnormalised, hence the division by a0.
    const double y = (b.b0 * in + b.b1 * b.x1 + b.b2 * b.x2 - b.a1 * b.y1 - b.a2 * b.y2) / b.a0;
    b.x2 = b.x1;
    b.x1 = in;
    b.y2 = b.y1;
    b.y1 = y;
    v = static_cast<float>(y);
  }
  return v;
}

}  // namespace tw
