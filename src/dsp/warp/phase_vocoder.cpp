#include "dsp/warp/phase_vocoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "dsp/complex_fft.h"
#include "dsp/dsp_constants.h"
#include "dsp/warp/warp_checks.h"

namespace tw::warp {

namespace {

constexpr float kPiF = std::numbers::pi_v<float>;
constexpr float kTwoPiF = 2.0f * std::numbers::pi_v<float>;

// The per-bin loops run four bins at a time (GCC/Clang vector extensions: element-wise
// arithmetic, compares give masks, selects instead of branches; spectral phases are random, so
// branches on them would be mispredicted half of the time).
using V4 = float __attribute__((vector_size(16)));
using V4i = int32_t __attribute__((vector_size(16)));

inline V4 Load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }
inline V4 Splat(float f) { return V4{f, f, f, f}; }
inline V4 Abs4(V4 v) { return reinterpret_cast<V4>(reinterpret_cast<V4i>(v) & 0x7fffffff); }

// atan2 in single precision, accurate to about 1e-7 rad: the ratio is reduced to
// [0, tan(pi/8)] and the arctangent's series is summed to its 15th power there (the next term is
// below 2e-8).
inline V4 FastAtan2x4(V4 y, V4 x) {
  const V4 ax = Abs4(x);
  const V4 ay = Abs4(y);
  const V4i steep = ay > ax;
  const V4 hi = steep ? ay : ax;
  const V4 lo = steep ? ax : ay;
  const V4 a = lo / (hi > Splat(1.0e-30f) ? hi : Splat(1.0e-30f));
  const V4i reduce = a > Splat(0.41421356f);
  const V4 t = reduce ? (a - 1.0f) / (a + 1.0f) : a;
  const V4 z = t * t;
  V4 poly = Splat(-1.0f / 15.0f);
  poly = poly * z + 1.0f / 13.0f;
  poly = poly * z - 1.0f / 11.0f;
  poly = poly * z + 1.0f / 9.0f;
  poly = poly * z - 1.0f / 7.0f;
  poly = poly * z + 1.0f / 5.0f;
  poly = poly * z - 1.0f / 3.0f;
  V4 r = t + t * z * poly + (reduce ? Splat(kPiF * 0.25f) : Splat(0.0f));
  r = steep ? kPiF * 0.5f - r : r;
  r = reinterpret_cast<V4i>(x) < 0 ? kPiF - r : r;  // sign bit of x, -0 included
  const V4i sign = reinterpret_cast<V4i>(y) & static_cast<int32_t>(0x80000000u);
  return reinterpret_cast<V4>(reinterpret_cast<V4i>(r) | sign);
}

// Principal value of phases in [-pi, pi] (0 for non-finite ones). A phase difference is only
// known modulo 2*pi; the principal value is the one that makes the measured frequency nearest
// the bin's own.
inline V4 PrincipalPhase4(V4 phase) {
  const V4i usable = Abs4(phase) <= Splat(1.0e9f);  // false for NaN and infinities
  const V4 turns = phase * (1.0f / kTwoPiF);
  const V4 half = turns >= Splat(0.0f) ? Splat(0.5f) : Splat(-0.5f);
  const V4 usableTurns = usable ? turns + half : Splat(0.0f);
  const V4 k = __builtin_convertvector(__builtin_convertvector(usableTurns, V4i), V4);
  V4 p = phase - kTwoPiF * k;
  p = p > Splat(kPiF) ? p - kTwoPiF : p;
  p = p < Splat(-kPiF) ? p + kTwoPiF : p;
  return usable ? p : Splat(0.0f);
}

}  // namespace

PhaseVocoder::PhaseVocoder() {
  for (int i = 0; i < kFrameSize; ++i) {
    analysisWindow_[i] =
        0.5f - 0.5f * std::cos(kTwoPiF * static_cast<float>(i) / static_cast<float>(kFrameSize));
  }
  shortWindowA_.fill(0.0f);
  for (int j = 0; j < 1024; ++j) {
    shortWindowA_[1536 + j] = 0.5f - 0.5f * std::cos(kTwoPiF * static_cast<float>(j) / 1024.0f);
  }
  shortWindowB_.fill(0.0f);
  for (int k = 0; k < 768; ++k) {
    shortWindowB_[1664 + k] = 0.5f - 0.5f * std::cos(kTwoPiF * static_cast<float>(k) / 768.0f);
  }
  setRates(1.0, 1.0, 1.0);
  windowBlend_ = 0.0f;
  reset(0.0);
}

void PhaseVocoder::reset(double position) {
  if (!std::isfinite(position)) position = 0.0;
  ended_ = false;
  primed_ = false;
  analysisPosition_ = position;
  outputSourcePosition_ = position;
  for (Frame* f : {&sumLeft_, &sumRight_, &sumWeight_, &reLeft_, &imLeft_, &reRight_, &imRight_}) {
    f->fill(0.0f);
  }
  for (BinArray* b : {&prevPhaseLeft_, &prevPhaseRight_, &synthPhaseLeft_, &synthPhaseRight_,
                      &magLeft_, &magRight_, &phaseLeft_, &phaseRight_, &prevCombined_,
                      &spectrumLeftRe_, &spectrumLeftIm_, &spectrumRightRe_, &spectrumRightIm_,
                      &coherenceLength_}) {
    b->fill(0.0f);
  }
  nearestPeak_.fill(0);
  ringRead_ = 0;
  ringWrite_ = 0;
  ringCount_ = 0;
  readFraction_ = 0.0;
  holdCountdown_ = 0;
  limitedFrames_ = 0;
  transientCount_ = 0;
  limiterGain_ = 1.0f;
  minimumLimiterGain_ = 1.0f;
}

void PhaseVocoder::setRates(double timeRate, double sampleRateRatio, double pitchRatio) {
  if (!IsPositiveFinite(timeRate)) timeRate = 1.0;
  if (!IsPositiveFinite(sampleRateRatio)) sampleRateRatio = 1.0;
  if (!IsPositiveFinite(pitchRatio)) pitchRatio = 1.0;
  timeRate_ = std::clamp(timeRate, 1.0 / 512.0, 64.0);
  sampleRateRatio_ = std::clamp(sampleRateRatio, 1.0 / 64.0, 64.0);
  pitchRatio_ = std::clamp(pitchRatio, 0.25, 4.0);
  analysisRate_ = std::clamp(timeRate_ / pitchRatio_, 1.0 / 512.0, 64.0);
  analysisHop_ = 512.0 * analysisRate_;
  if (!IsPositiveFinite(analysisHop_)) analysisHop_ = 512.0;

  const double o = std::clamp(
      (std::fabs(12.0 * std::log2(std::max(analysisRate_ / sampleRateRatio_, 1e-12))) - 0.5) / 1.5,
      0.0, 1.0);
  // Expected phase advance of each bin over one analysis hop and over one synthesis hop, reduced
  // to principal values in double precision.
  const double h = analysisHop_ / sampleRateRatio_;
  for (int b = 0; b < kBinsPadded; ++b) {
    const double omega = static_cast<double>(b) * (kTwoPi / kFrameSize);
    expectedPhase_[b] = static_cast<float>(std::remainder(omega * h, kTwoPi));
    binAdvance_[b] = static_cast<float>(std::remainder(omega * kHop, kTwoPi));
  }

  windowBlend_ = windowBlendEnabled ? static_cast<float>((3.0 - 2.0 * o) * o * o) : 0.0f;
}

int64_t PhaseVocoder::primingFrames() const {
  const double p = IsPositiveFinite(pitchRatio_) ? pitchRatio_ : 1.0;
  return static_cast<int64_t>(std::ceil(2048.0 / p));
}

void PhaseVocoder::process(const float* input, int64_t frames, int32_t channels, double rangeStart,
                           double rangeEnd, int64_t wantedFill) {
  if (input == nullptr || frames < 1 || channels < 1 || ended_) return;
  if (!(rangeEnd > rangeStart)) {  // an empty (or undefined) range has nothing to read
    ended_ = true;
    return;
  }
  const double fr = static_cast<double>(frames);
  const double lo = std::clamp(rangeStart, 0.0, std::max(fr - 1.0, 0.0));
  const double hi = rangeEnd > fr ? fr : std::max(rangeEnd, lo + 1.0);
  if (!(lo < hi)) {
    ended_ = true;
    return;
  }
  const int64_t minimum =
      std::min<int64_t>(static_cast<int64_t>(std::ceil(pitchRatio_)) + 2, kRingSize);
  const int64_t wanted = std::min<int64_t>(std::max(wantedFill, minimum), kRingSize);
  while (ringCount_ < wanted) {
    if (analysisPosition_ >= hi + 8.0 * analysisHop_) {
      ended_ = true;
      return;
    }
    synthesiseFrame_(input, frames, channels, lo, hi);
  }
}

void PhaseVocoder::synthesiseFrame_(const float* input, int64_t frames, int32_t channels,
                                    double lo, double hi) {
  const double srr = sampleRateRatio_;
  const int rightChannel = channels >= 2 ? 1 : 0;

  // Analysis frame. Both sides go through one complex transform (left real, right imaginary)
  // and are separated afterwards by the symmetry of real signals' spectra.
  float inputPeak = 0.0f;
  double inputEnergy = 0.0;
  for (int i = 0; i < kFrameSize; ++i) {
    const double x = analysisPosition_ + static_cast<double>(i) * srr;
    float l = 0.0f;
    float r = 0.0f;
    if (lo <= x && x < hi) {
      const double fl = std::floor(x);
      const int64_t i0 = static_cast<int64_t>(fl);
      if (i0 >= 0 && i0 < frames) {
        int64_t i1 = i0 + 1;
        if (static_cast<double>(i1) >= hi || i1 >= frames) i1 = i0;
        const float t = static_cast<float>(x - fl);
        const float* a = input + i0 * channels;
        const float* b = input + i1 * channels;
        l = a[0] + (b[0] - a[0]) * t;
        r = a[rightChannel] + (b[rightChannel] - a[rightChannel]) * t;
      }
    }
    const float w = analysisWindow_[i];
    l *= w;
    r *= w;
    reRight_[i] = l;
    imRight_[i] = r;
    inputPeak = std::max(inputPeak, std::max(std::fabs(l), std::fabs(r)));
    inputEnergy += (static_cast<double>(l) * l + static_cast<double>(r) * r) * 0.5;
  }

  ComplexFft(reRight_.data(), imRight_.data(), kFrameSize, FftDirection::Forward);
  // Z = XL + i XR: XL(k) = (Z(k) + conj Z(N-k)) / 2, XR(k) = (Z(k) - conj Z(N-k)) / 2i. Bin k is
  // written after both of its sources were read; the sources above 2048 are never written.
  for (int k = 0; k < kBins; ++k) {
    const int m = (kFrameSize - k) & (kFrameSize - 1);
    const float ar = reRight_[k];
    const float ai = imRight_[k];
    const float br = reRight_[m];
    const float bi = imRight_[m];
    reLeft_[k] = 0.5f * (ar + br);
    imLeft_[k] = 0.5f * (ai - bi);
    reRight_[k] = 0.5f * (ai + bi);
    imRight_[k] = -0.5f * (ar - br);
  }

  // Magnitudes, phases and spectral flux.
  double flux = 0.0;
  double sum = 0.0;
  float largest = 0.0f;
  for (int b = 0; b < kBinsPadded; b += 4) {
    Store4(&phaseLeft_[b], FastAtan2x4(Load4(&imLeft_[b]), Load4(&reLeft_[b])));
    Store4(&phaseRight_[b], FastAtan2x4(Load4(&imRight_[b]), Load4(&reRight_[b])));
  }
  for (int b = 0; b < kBins; ++b) {
    const float mL = std::sqrt(reLeft_[b] * reLeft_[b] + imLeft_[b] * imLeft_[b]);
    const float mR = std::sqrt(reRight_[b] * reRight_[b] + imRight_[b] * imRight_[b]);
    magLeft_[b] = mL;
    magRight_[b] = mR;
    const float c = std::sqrt((mL * mL + mR * mR) * 0.5f);
    if (primed_) flux += std::max(c - prevCombined_[b], 0.0f);
    prevCombined_[b] = c;
    largest = std::max(largest, c);
    sum += c;
  }
  const double fluxRatio = sum > 1e-9 ? flux / sum : 0.0;
  const bool transient = transientDetection && primed_ && fluxRatio > 0.58;
  if (transient) ++transientCount_;
  const bool inside = analysisPosition_ + 2048.0 * srr <= hi - 2048.0 * srr;
  const bool phaseReset = transient && phaseResetOnTransient;
  if (transientDetection && shortWindowHoldOnTransient && (transient || !primed_) && inside) {
    holdCountdown_ = 4;
  }
  const bool holdApplies =
      transientDetection && shortWindowHoldOnTransient && holdCountdown_ > 0 && inside;

  // Phase propagation for the new hop.
  const double h = analysisHop_ / srr;
  const bool copyPhases = !primed_ || phaseReset;
  const float synthesisPerAnalysis = static_cast<float>(512.0 / h);
  if (copyPhases) {
    synthPhaseLeft_ = phaseLeft_;
    synthPhaseRight_ = phaseRight_;
  } else {
    const V4 ratio = Splat(synthesisPerAnalysis);
    for (int b = 0; b < kBinsPadded; b += 4) {
      // The deviation from the bin's expected advance is taken as its principal value: any
      // other branch would be scaled by 512 / h into a real phase error.
      const V4 expected = Load4(&expectedPhase_[b]);
      const V4 advance = Load4(&binAdvance_[b]);
      const V4 devL =
          PrincipalPhase4(Load4(&phaseLeft_[b]) - Load4(&prevPhaseLeft_[b]) - expected);
      const V4 devR =
          PrincipalPhase4(Load4(&phaseRight_[b]) - Load4(&prevPhaseRight_[b]) - expected);
      // (expected + deviation) * 512 / h; expected * 512 / h is the bin's own advance per
      // synthesis hop. The synthesis phase is kept as a principal value so that single
      // precision does not lose it over a long render.
      Store4(&synthPhaseLeft_[b],
             PrincipalPhase4(Load4(&synthPhaseLeft_[b]) + advance + devL * ratio));
      Store4(&synthPhaseRight_[b],
             PrincipalPhase4(Load4(&synthPhaseRight_[b]) + advance + devR * ratio));
    }
  }
  prevPhaseLeft_ = phaseLeft_;
  prevPhaseRight_ = phaseRight_;

  // Phase locking: bins follow the nearest spectral peak. The differences are used only through
  // sines and cosines and the next frame's principal value, so they need no reduction here.
  if (phaseLocking) {
    const float threshold = 0.015f * largest;
    auto isPeak = [&](int b) {
      if (b == 0 || b == kBins - 1) return true;
      const float c = prevCombined_[b];
      return c >= threshold && prevCombined_[b - 1] <= c && prevCombined_[b + 1] < c;
    };
    int below = 0;
    for (int b = 0; b < kBins; ++b) {
      if (isPeak(b)) below = b;
      nearestPeak_[b] = below;
    }
    int above = kBins - 1;
    for (int b = kBins - 1; b >= 0; --b) {
      if (isPeak(b)) above = b;
      const int lower = nearestPeak_[b];
      nearestPeak_[b] = (above - b) < (b - lower) ? above : lower;
    }
    for (int b = 0; b < kBins; ++b) {
      const int p = nearestPeak_[b];
      if (p == b) continue;
      synthPhaseLeft_[b] = synthPhaseLeft_[p] + (phaseLeft_[b] - phaseLeft_[p]);
      synthPhaseRight_[b] = synthPhaseRight_[p] + (phaseRight_[b] - phaseRight_[p]);
    }
  }

  // Synthesis spectrum YL and YR. With stereo phase coherence both sides turn by one common
  // rotation u = e^(i common): magnitude * e^(i (analysis phase + common)) is X * u.
  for (int b = 0; b < kBinsPadded; ++b) {
    spectrumLeftRe_[b] = std::cos(synthPhaseLeft_[b]);
    spectrumLeftIm_[b] = std::sin(synthPhaseLeft_[b]);
    spectrumRightRe_[b] = std::cos(synthPhaseRight_[b]);
    spectrumRightIm_[b] = std::sin(synthPhaseRight_[b]);
  }
  if (stereoPhaseCoherence) {
    for (int b = 0; b < kBinsPadded; b += 4) {
      const V4 cL = Load4(&spectrumLeftRe_[b]);
      const V4 sL = Load4(&spectrumLeftIm_[b]);
      const V4 cR = Load4(&spectrumRightRe_[b]);
      const V4 sR = Load4(&spectrumRightIm_[b]);
      const V4 xLr = Load4(&reLeft_[b]);
      const V4 xLi = Load4(&imLeft_[b]);
      const V4 xRr = Load4(&reRight_[b]);
      const V4 xRi = Load4(&imRight_[b]);
      // m * e^(i rotation) = e^(i synthesis phase) * conj(X), summed over both sides.
      const V4 x = cL * xLr + sL * xLi + cR * xRr + sR * xRi;
      const V4 y = sL * xLr - cL * xLi + sR * xRr - cR * xRi;
      const V4 len2 = x * x + y * y;
      V4 inv = Splat(0.0f);
      for (int q = 0; q < 4; ++q) {
        if (len2[q] > 1e-20f) inv[q] = 1.0f / std::sqrt(len2[q]);
      }
      const V4 common = FastAtan2x4(y, x);
      const V4 ur = x * inv;
      const V4 ui = y * inv;
      // Bins with no usable sum keep their synthesis phase here for the loop below.
      const V4i usable = len2 > Splat(1e-20f);
      Store4(&coherenceLength_[b], len2);
      Store4(&synthPhaseLeft_[b],
             usable ? Load4(&phaseLeft_[b]) + common : Load4(&synthPhaseLeft_[b]));
      Store4(&synthPhaseRight_[b],
             usable ? Load4(&phaseRight_[b]) + common : Load4(&synthPhaseRight_[b]));
      Store4(&spectrumLeftRe_[b], xLr * ur - xLi * ui);
      Store4(&spectrumLeftIm_[b], xLr * ui + xLi * ur);
      Store4(&spectrumRightRe_[b], xRr * ur - xRi * ui);
      Store4(&spectrumRightIm_[b], xRr * ui + xRi * ur);
    }
    // Bins with no usable sum (both sides silent, or opposed) take the rotation of the louder
    // side.
    for (int b = 0; b < kBins; ++b) {
      if (coherenceLength_[b] > 1e-20f) continue;
      const float common = magRight_[b] <= magLeft_[b] ? synthPhaseLeft_[b] - phaseLeft_[b]
                                                       : synthPhaseRight_[b] - phaseRight_[b];
      const float ur = std::cos(common);
      const float ui = std::sin(common);
      synthPhaseLeft_[b] = phaseLeft_[b] + common;
      synthPhaseRight_[b] = phaseRight_[b] + common;
      spectrumLeftRe_[b] = reLeft_[b] * ur - imLeft_[b] * ui;
      spectrumLeftIm_[b] = reLeft_[b] * ui + imLeft_[b] * ur;
      spectrumRightRe_[b] = reRight_[b] * ur - imRight_[b] * ui;
      spectrumRightIm_[b] = reRight_[b] * ui + imRight_[b] * ur;
    }
  } else {
    for (int b = 0; b < kBinsPadded; ++b) {
      spectrumLeftRe_[b] *= magLeft_[b];
      spectrumLeftIm_[b] *= magLeft_[b];
      spectrumRightRe_[b] *= magRight_[b];
      spectrumRightIm_[b] *= magRight_[b];
    }
  }

  // Into the transform buffer as YL + i YR with its conjugate-symmetric half.
  for (int b = 0; b < kBins; ++b) {
    const float ylr = spectrumLeftRe_[b];
    const float yli = spectrumLeftIm_[b];
    const float yrr = spectrumRightRe_[b];
    const float yri = spectrumRightIm_[b];
    if (b == 0 || b == kBins - 1) {
      // Only the real parts of the edge bins reach a real signal.
      reLeft_[b] = ylr;
      imLeft_[b] = yrr;
    } else {
      reLeft_[b] = ylr - yri;
      imLeft_[b] = yli + yrr;
      reLeft_[kFrameSize - b] = ylr + yri;
      imLeft_[kFrameSize - b] = yrr - yli;
    }
  }
  primed_ = true;

  ComplexFft(reLeft_.data(), imLeft_.data(), kFrameSize, FftDirection::Inverse);
  // The left side is now in reLeft_, the right side in imLeft_.
  Frame& outLeft = reLeft_;
  Frame& outRight = imLeft_;

  // Limiter: a frame may not overshoot its input by more than 10 % once it is loud.
  float outputPeak = 0.0f;
  double outputEnergy = 0.0;
  for (int i = 0; i < kFrameSize; ++i) {
    const float l = outLeft[i];
    const float r = outRight[i];
    outputPeak = std::max(outputPeak, std::max(std::fabs(l), std::fabs(r)));
    outputEnergy += (static_cast<double>(l) * l + static_cast<double>(r) * r) * 0.5;
  }
  float g = 1.0f;
  if (inputPeak > 1e-5f && outputPeak > 0.9f && inputEnergy > 1e-10 && outputEnergy > 1e-10) {
    g = std::min(inputPeak * 1.1f / outputPeak, 1.0f);
  }
  if (g >= limiterGain_) g = limiterGain_ + (g - limiterGain_) * 0.35f;
  limiterGain_ = g;
  minimumLimiterGain_ = std::min(minimumLimiterGain_, g);
  if (g < 0.999999f) {
    ++limitedFrames_;
    for (int i = 0; i < kFrameSize; ++i) {
      outLeft[i] *= g;
      outRight[i] *= g;
    }
  }

  if (transientDetection && clearOnTransient && transient) {
    sumLeft_.fill(0.0f);
    sumRight_.fill(0.0f);
    sumWeight_.fill(0.0f);
  }

  // Overlap-add.
  const float blend = windowBlend_;
  for (int i = 0; i < kFrameSize; ++i) {
    const float a = analysisWindow_[i];
    const float w = holdApplies ? 0.85f * shortWindowB_[i] + 0.15f * a
                                : a + (shortWindowA_[i] - a) * blend;
    sumLeft_[i] += w * outLeft[i];
    sumRight_[i] += w * outRight[i];
    sumWeight_[i] += w * a;
  }

  for (int i = 0; i < kHop && ringCount_ < kRingSize; ++i) {
    const float weight = sumWeight_[i];
    float l = 0.0f;
    float r = 0.0f;
    if (weight > 1e-5f) {
      l = sumLeft_[i] / weight;
      r = sumRight_[i] / weight;
    }
    ringLeft_[ringWrite_] = l;
    ringRight_[ringWrite_] = r;
    ringWrite_ = (ringWrite_ + 1) % kRingSize;
    ++ringCount_;
  }

  std::copy(sumLeft_.begin() + kHop, sumLeft_.end(), sumLeft_.begin());
  std::copy(sumRight_.begin() + kHop, sumRight_.end(), sumRight_.begin());
  std::copy(sumWeight_.begin() + kHop, sumWeight_.end(), sumWeight_.begin());
  std::fill(sumLeft_.end() - kHop, sumLeft_.end(), 0.0f);
  std::fill(sumRight_.end() - kHop, sumRight_.end(), 0.0f);
  std::fill(sumWeight_.end() - kHop, sumWeight_.end(), 0.0f);
  if (holdCountdown_ > 0) --holdCountdown_;
  analysisPosition_ += analysisHop_;
}

bool PhaseVocoder::readFrame(float& left, float& right) {
  left = 0.0f;
  right = 0.0f;
  if (ringCount_ == 0) return false;
  const int64_t next = ringCount_ >= 2 ? (ringRead_ + 1) % kRingSize : ringRead_;
  const float f = static_cast<float>(std::clamp(readFraction_, 0.0, 1.0));
  left = ringLeft_[ringRead_] + (ringLeft_[next] - ringLeft_[ringRead_]) * f;
  right = ringRight_[ringRead_] + (ringRight_[next] - ringRight_[ringRead_]) * f;
  readFraction_ += pitchRatio_;
  const int64_t n = static_cast<int64_t>(std::floor(readFraction_));
  const int64_t m = std::min(ringCount_, n);
  ringRead_ = (ringRead_ + m) % kRingSize;
  ringCount_ -= m;
  readFraction_ -= static_cast<double>(m);
  if (ringCount_ == 0) readFraction_ = 0.0;
  outputSourcePosition_ += timeRate_;
  return true;
}

}  // namespace tw::warp
