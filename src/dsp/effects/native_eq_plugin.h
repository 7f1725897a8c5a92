#pragma once
// "native:eq": low shelf, peaking band and high shelf in series (biquads, transposed direct
// form II) followed by an output gain. A parameter change designs the band's coefficients and
// publishes them through the band's sequence counter; processing glides to them per sample.
#include <array>
#include <atomic>
#include <cstdint>

#include "queue/seq_lock_cell.h"
#include "dsp/effects/native_effect.h"

namespace tw {

// Biquad coefficients normalised so that a0 = 1.
struct BiquadCoefficients {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

class NativeEqPlugin final : public NativeEffect {
 public:
  enum Parameter {
    kLowFreqHz = 0, kLowGainDb, kPeakFreqHz, kPeakGainDb, kPeakQ, kHighFreqHz, kHighGainDb,
    kOutputGainDb, kParameterCount
  };
  static constexpr int kBandCount = 3;

  static const NativeEffectDescriptor& Descriptor();

  // Designs a band (0 low shelf, 1 peak, 2 high shelf) from its parameters; the sample rate is
  // taken as at least 1000 and the frequency kept within 20..0.45 x that rate. Any thread.
  static BiquadCoefficients DesignBand(int band, double frequencyHz, double gainDb, double q,
                                       double sampleRate);

  // UI thread. All bands flat at their default frequencies, output gain 1.
  NativeEqPlugin(PluginFactory* owner, int sampleRate, int blockSize);

  // Stores any finite tempo (also 0 or negative, unused); false for infinite or NaN.
  bool setTempo(double bpm) override;

  // The published coefficients of a band, read as processing reads them; false while a writer
  // is publishing. Any thread.
  bool readPublishedBand(int band, BiquadCoefficients& out) const;

 protected:
  void processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                     int frames) override;
  double clampParameter_(int index, double value) const override;
  void onParameterChanged_(int index) override;

 private:
  void publishBand_(int band);

  // Each band's published coefficients. Written by parameter writers (one at a time: the
  // effect's writer flag serialises them), copied by processing in one attempt.
  SeqLockCell<BiquadCoefficients> bandMailbox_[kBandCount];
  // Written by parameter writers, read once per block.
  std::atomic<double> outputGainTarget_{1.0};
  // Processing state, core thread only.
  std::array<std::array<double, 5>, kBandCount> active_{};
  double state_[kBandCount][2][2] = {};  // band, channel, s1/s2
  double outputGain_ = 1.0;
};

}  // namespace tw
