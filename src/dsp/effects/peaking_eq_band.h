#pragma once
// One peaking EQ band: a biquad in direct form I, double precision, with its bandwidth in octaves
// (the common audio-EQ cookbook form). Its coefficients are kept as designed (a0 not folded in).
// Used by one thread at a time; processing allocates nothing.

namespace tw {

class PeakingEqBand {
 public:
  // Designs the band for a centre frequency (Hz), a gain (dB) and a bandwidth (octaves) at
  // `sampleRate`; a rate that is not above 0 keeps the coefficients. The filter state stays.
  void design(double frequency, double gainDb, double bandwidth, double sampleRate);
  // Zeroes the filter state.
  void reset() { x1_ = x2_ = y1_ = y2_ = 0.0; }
  // Runs one sample through the band. A band never designed passes nothing (b0 = 0).
  double process(double in) {
    const double y = (b0_ * in + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_) / a0_;
    x2_ = x1_;
    x1_ = in;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double b0_ = 0.0, b1_ = 0.0, b2_ = 0.0, a0_ = 1.0, a1_ = 0.0, a2_ = 0.0;
  double x1_ = 0.0, x2_ = 0.0, y1_ = 0.0, y2_ = 0.0;
};

}  // namespace tw
