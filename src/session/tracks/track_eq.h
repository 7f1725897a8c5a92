#pragma once
// A track's three-band peaking EQ for one output side: the bands' settings and the sample rate,
// with the filter maths in PeakingEqBand. The core thread sets bands; the block render runs
// samples through it on the same thread, so it takes no lock.
#include <memory>
#include <vector>

#include "dsp/effects/peaking_eq_band.h"

namespace tw {

class TrackEq {
 public:
  struct Band {
    double frequency = 0.0;
    double gainDb = 0.0;
    double bandwidth = 1.0;  // octaves
    PeakingEqBand filter;
  };

  // `bandCount` flat bands at `sampleRate` (each with bandwidth 1, passing nothing until set).
  TrackEq(int bandCount, double sampleRate);
  // A track's EQ: 160 Hz, 3400 Hz and 7500 Hz at 44100 Hz, bandwidth 1, flat. Any thread.
  static std::unique_ptr<TrackEq> make_track_default();

  // Sets a band and recomputes its coefficients with its state zeroed. An index outside the
  // bands writes "Invalid band index" to stderr and changes nothing. Core thread.
  void set_band(int index, double frequency, double gainDb, double bandwidth);
  // As set_band with the band's own frequency and bandwidth; a bad index is ignored silently.
  void set_band_gain(int index, double gainDb);
  // Ignored when not above 0 or within 1e-9 of the current rate; else recomputes every band
  // (the filter state stays). Core thread.
  void set_sample_rate(double sampleRate);
  // Runs one sample through every band in order. Core thread, block render.
  float process_sample(float x);

  const std::vector<Band>& bands() const { return bands_; }
  double sample_rate() const { return sampleRate_; }

 private:
  std::vector<Band> bands_;
  double sampleRate_ = 44100.0;
};

}  // namespace tw
