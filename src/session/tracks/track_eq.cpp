/*
 * Filters a signal through peaking bands in series, each band keeping its settings beside the
 * filter designed from them. Since the settings are stored, a gain edit or a new sample rate can
 * redesign a filter without the caller giving the rest again.
 */
#include "session/tracks/track_eq.h"

#include <cmath>
#include <iostream>

namespace tw {

// A negative count becomes 0 instead of wrapping to a huge size; with no bands, process_sample
// returns its input unchanged.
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

void TrackEq::set_band(int index, double frequency, double gainDb, double bandwidth) {
  if (index < 0 || static_cast<size_t>(index) >= bands_.size()) {
    std::cerr << "Invalid band index" << std::endl;
    return;
  }
  Band& band = bands_[static_cast<size_t>(index)];
  band.frequency = frequency;
  band.gainDb = gainDb;
  band.bandwidth = bandwidth;
  band.filter.design(frequency, gainDb, bandwidth, sampleRate_);
  band.filter.reset();
}

void TrackEq::set_band_gain(int index, double gainDb) {
  if (index < 0 || static_cast<size_t>(index) >= bands_.size()) return;
  const Band& band = bands_[static_cast<size_t>(index)];
  // Going through set_band also zeroes the filter's state.
  set_band(index, band.frequency, gainDb, band.bandwidth);
}

void TrackEq::set_sample_rate(double sampleRate) {
  // Written as a negated comparison so that NaN, which fails every comparison, is refused too.
  if (!(sampleRate > 0.0) || std::fabs(sampleRate - sampleRate_) <= 1e-9) return;
  sampleRate_ = sampleRate;
  for (Band& band : bands_) band.filter.design(band.frequency, band.gainDb, band.bandwidth, sampleRate_);
}

float TrackEq::process_sample(float x) {
  // Each band takes the previous band's output rounded to float.
  float v = x;
  for (Band& b : bands_) v = static_cast<float>(b.filter.process(v));
  return v;
}

}  // namespace tw
