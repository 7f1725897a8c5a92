#pragma once
// A streaming phase vocoder: changes the speed of mono or stereo audio without changing its
// pitch, shifts its pitch by resampling its output, and converts its sample rate. 4096-point
// Hann-windowed frames, synthesis hop 512, phase locking around peaks, stereo phase coherence,
// transient handling and a per-frame level limiter. All buffers are fixed members; nothing is
// allocated while processing. Used by one thread at a time (the warp worker).
#include <array>
#include <cstdint>

namespace tw::warp {

class PhaseVocoder {
 public:
  static constexpr int kFrameSize = 4096;
  static constexpr int kHop = 512;
  static constexpr int kBins = kFrameSize / 2 + 1;
  static constexpr int kRingSize = 32768;

  PhaseVocoder();

  // Switches (all on after construction).
  bool windowBlendEnabled = true;
  bool transientDetection = true;
  bool phaseResetOnTransient = true;
  bool shortWindowHoldOnTransient = true;
  bool clearOnTransient = true;
  bool phaseLocking = true;
  bool stereoPhaseCoherence = true;

  // Starts over at input frame `position` (a non-finite one counts as 0). Keeps the rates and
  // the window blend.
  void reset(double position);
  // Time rate (input frames per output frame), input/output sample-rate ratio and pitch ratio.
  // Non-positive or non-finite values count as 1; the others are clamped.
  void setRates(double timeRate, double sampleRateRatio, double pitchRatio);
  // Output frames that precede the first one aligned with the start position:
  // ceil(2048 / pitch ratio).
  int64_t primingFrames() const;
  // Synthesises frames from `input` (interleaved, `frames` x `channels`), reading only input
  // frames in [rangeStart, rangeEnd), until the ring holds `wantedFill` frames or the input is
  // exhausted. An empty range ends the stream at once.
  void process(const float* input, int64_t frames, int32_t channels, double rangeStart,
               double rangeEnd, int64_t wantedFill);
  // Reads one output frame at the pitch ratio. False, with both samples 0, when the ring is empty.
  bool readFrame(float& left, float& right);

  float windowBlend() const { return windowBlend_; }
  float limiterGain() const { return limiterGain_; }
  float minimumLimiterGain() const { return minimumLimiterGain_; }
  int64_t limitedFrames() const { return limitedFrames_; }
  bool ended() const { return ended_; }
  bool primed() const { return primed_; }
  int64_t ringCount() const { return ringCount_; }
  double timeRate() const { return timeRate_; }
  double pitchRatio() const { return pitchRatio_; }
  double sampleRateRatio() const { return sampleRateRatio_; }
  double analysisHop() const { return analysisHop_; }
  // Frames held in the short-window hold after a transient.
  int32_t holdCountdown() const { return holdCountdown_; }
  // Transients detected since the last reset.
  int64_t transientCount() const { return transientCount_; }

 private:
  void synthesiseFrame_(const float* input, int64_t frames, int32_t channels, double lo,
                        double hi);

  using Frame = std::array<float, kFrameSize>;
  // Per-bin arrays are padded to a multiple of four for the four-wide loops; the padding bins
  // are computed and never used.
  static constexpr int kBinsPadded = (kBins + 3) / 4 * 4;
  using BinArray = std::array<float, kBinsPadded>;

  Frame analysisWindow_;
  Frame shortWindowA_;
  float windowBlend_ = 0.0f;
  Frame shortWindowB_;
  int32_t holdCountdown_ = 0;
  float limiterGain_ = 1.0f;
  float minimumLimiterGain_ = 1.0f;
  int64_t limitedFrames_ = 0;
  int64_t transientCount_ = 0;
  Frame sumLeft_, sumRight_, sumWeight_;
  Frame reLeft_, imLeft_, reRight_, imRight_;
  BinArray prevPhaseLeft_, prevPhaseRight_;
  BinArray synthPhaseLeft_, synthPhaseRight_;
  BinArray magLeft_, magRight_;
  BinArray phaseLeft_, phaseRight_;
  BinArray prevCombined_;
  BinArray expectedPhase_;  // per analysis hop, set by setRates
  BinArray binAdvance_;     // per synthesis hop
  // Synthesis spectra of both sides and the stereo rotation sums' squared lengths.
  BinArray spectrumLeftRe_, spectrumLeftIm_, spectrumRightRe_, spectrumRightIm_;
  BinArray coherenceLength_;
  std::array<int32_t, kBins> nearestPeak_;
  std::array<float, kRingSize> ringLeft_, ringRight_;
  int64_t ringRead_ = 0;
  int64_t ringWrite_ = 0;
  int64_t ringCount_ = 0;
  double readFraction_ = 0.0;
  double analysisPosition_ = 0.0;
  double outputSourcePosition_ = 0.0;
  double timeRate_ = 1.0;
  double analysisRate_ = 1.0;
  double analysisHop_ = 512.0;
  double sampleRateRatio_ = 1.0;
  double pitchRatio_ = 1.0;
  bool ended_ = false;
  bool primed_ = false;
};

}  // namespace tw::warp
