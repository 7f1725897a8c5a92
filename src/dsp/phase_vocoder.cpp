/*
 * Changes the speed and pitch of sound by resynthesising overlapping spectra. process fills a ring
 * through synthesiseFrame_, which windows a stretch of source, keeps its magnitudes, advances its
 * phases for the new hop and overlap-adds the result; readFrame drains the ring at the pitch
 * ratio. setRates derives the hop and phase tables the frames use, and reset clears the signal
 * state but keeps those rates. Once process has run past the range it does nothing until reset.
 */
#include "dsp/phase_vocoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace tw::warp {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kPiF = std::numbers::pi_v<float>;
constexpr float kTwoPiF = 2.0f * std::numbers::pi_v<float>;

// Principal value of a phase in [-pi, pi]. A phase difference is only known modulo 2*pi; the
// principal value is the one that makes the measured frequency nearest the bin's own.
float PrincipalPhase(float phase) {
  if (!std::isfinite(phase)) return 0.0f;
  float p = phase - kTwoPiF * std::round(phase / kTwoPiF);
  if (p > kPiF) p -= kTwoPiF;
  if (p < -kPiF) p += kTwoPiF;
  return p;
}

// fmod by 2*pi, 0 when not finite; used where only the rotation matters, not its branch.
float WrapRotation(float phase) {
  const float r = std::fmod(phase, kTwoPiF);
  return std::isfinite(r) ? r : 0.0f;
}

bool IsPositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

// In-place radix-2 transform; n must be a power of two. Values are put in bit-reversed order, then
// butterflies of length 2, 4 and so on up to n combine them. Only the inverse divides by n, so
// forward then inverse gives back the input.
void ComplexFft(float* re, float* im, int n, FftDirection direction) {
  if (n < 2) return;
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Testing i < j swaps each pair once; otherwise the second visit would undo the first. For n =
    // 8 this swaps 1 with 4 and 3 with 6.
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  const double sign = direction == FftDirection::Forward ? -1.0 : 1.0;
  for (int len = 2; len <= n; len <<= 1) {
    const double angle = sign * kTwoPi / len;
    // The twiddle recurrence runs in double: in single precision its error grows with the
    // stage length and would raise the noise floor of the 4096-point frames.
    const double stepRe = std::cos(angle);
    const double stepIm = std::sin(angle);
    const int half = len >> 1;
    double wRe = 1.0;
    double wIm = 0.0;
    for (int k = 0; k < half; ++k) {
      const float tr = static_cast<float>(wRe);
      const float ti = static_cast<float>(wIm);
      for (int i = k; i < n; i += len) {
        const int j = i + half;
        const float xr = re[j] * tr - im[j] * ti;
        const float xi = re[j] * ti + im[j] * tr;
        re[j] = re[i] - xr;
        im[j] = im[i] - xi;
        re[i] += xr;
        im[i] += xi;
      }
      const double nextRe = wRe * stepRe - wIm * stepIm;
      wIm = wRe * stepIm + wIm * stepRe;
      wRe = nextRe;
    }
  }
  if (direction == FftDirection::Inverse) {
    const float scale = 1.0f / static_cast<float>(n);
    for (int i = 0; i < n; ++i) {
      re[i] *= scale;
      im[i] *= scale;
    }
  }
}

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

// Clearing primed_ makes the next frame copy its analysed phases, so the zeroed phase history is
// never taken for a real previous frame.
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
                      &magLeft_, &magRight_, &phaseLeft_, &phaseRight_, &prevCombined_}) {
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
  // Pitch is changed by stretching and then reading the ring faster. With timeRate 1 and
  // pitchRatio 2 the rate is 0.5: each 512 synthesised samples cover 256 source frames, and
  // readFrame uses two ring samples per output frame.
  analysisRate_ = std::clamp(timeRate_ / pitchRatio_, 1.0 / 512.0, 64.0);
  analysisHop_ = 512.0 * analysisRate_;
  if (!IsPositiveFinite(analysisHop_)) analysisHop_ = 512.0;

  // o is the distance from unity rate in semitones, with 0.5 to 2 mapped onto 0 to 1. At 1.25
  // semitones o is 0.5 and the smooth curve below gives a blend of 0.5; up to half a semitone the
  // full window stays.
  const double o = std::clamp(
      (std::fabs(12.0 * std::log2(std::max(analysisRate_ / sampleRateRatio_, 1e-12))) - 0.5) / 1.5,
      0.0, 1.0);
  // Expected phase advance of each bin over one analysis hop and over one synthesis hop, reduced
  // to principal values in double precision.
  const double h = analysisHop_ / sampleRateRatio_;
  for (int b = 0; b < kBins; ++b) {
    const double omega = static_cast<double>(b) * (kTwoPi / kFrameSize);
    expectedPhase_[b] = static_cast<float>(std::remainder(omega * h, kTwoPi));
    binAdvance_[b] = static_cast<float>(std::remainder(omega * kHop, kTwoPi));
  }

  windowBlend_ = windowBlendEnabled ? static_cast<float>((3.0 - 2.0 * o) * o * o) : 0.0f;
}

// Half a 4096-sample frame, counted in readFrame calls that each use pitchRatio_ ring samples: a
// ratio of 1.5 gives 1366.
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
  // The range is widened to at least one frame: 10.2 to 10.5 becomes 10.2 to 11.2.
  // synthesiseFrame_ checks frame indices itself, so hi may lie past the last frame.
  const double hi = rangeEnd > fr ? fr : std::max(rangeEnd, lo + 1.0);
  if (!(lo < hi)) {
    ended_ = true;
    return;
  }
  // One read can consume up to ceil(pitchRatio_) samples, and the two extra leave a pair for the
  // next one to interpolate. A ratio of 1.5 gives 4.
  const int64_t minimum =
      std::min<int64_t>(static_cast<int64_t>(std::ceil(pitchRatio_)) + 2, kRingSize);
  const int64_t wanted = std::min<int64_t>(std::max(wantedFill, minimum), kRingSize);
  while (ringCount_ < wanted) {
    // A frame needs eight hops of 512 to leave the 4096-sample sums, so eight more hops are run on
    // silence beyond the range to flush the tail.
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

  // Analysis frame.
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
    reLeft_[i] = l;
    reRight_[i] = r;
    imLeft_[i] = 0.0f;
    imRight_[i] = 0.0f;
    inputPeak = std::max(inputPeak, std::max(std::fabs(l), std::fabs(r)));
    inputEnergy += (static_cast<double>(l) * l + static_cast<double>(r) * r) * 0.5;
  }

  ComplexFft(reLeft_.data(), imLeft_.data(), kFrameSize, FftDirection::Forward);
  ComplexFft(reRight_.data(), imRight_.data(), kFrameSize, FftDirection::Forward);

  // Magnitudes, phases and spectral flux.
  double flux = 0.0;
  double sum = 0.0;
  float largest = 0.0f;
  for (int b = 0; b < kBins; ++b) {
    const float mL = std::sqrt(reLeft_[b] * reLeft_[b] + imLeft_[b] * imLeft_[b]);
    const float mR = std::sqrt(reRight_[b] * reRight_[b] + imRight_[b] * imRight_[b]);
    magLeft_[b] = mL;
    magRight_[b] = mR;
    phaseLeft_[b] = std::atan2(imLeft_[b], reLeft_[b]);
    phaseRight_[b] = std::atan2(imRight_[b], reRight_[b]);
    const float c = std::sqrt((mL * mL + mR * mR) * 0.5f);
    // Only rises count, so a fading sound gives no flux. After silence flux equals sum and the
    // ratio is 1, over the 0.58 limit. The first frame has no predecessor and adds nothing.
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
    // The countdown drops once at the end of each frame, so 4 covers this frame and the next
    // three. A frame that runs past hi keeps the normal window.
    holdCountdown_ = 4;
  }
  const bool holdApplies =
      transientDetection && shortWindowHoldOnTransient && holdCountdown_ > 0 && inside;

  // Phase propagation for the new hop.
  const double h = analysisHop_ / srr;
  const bool copyPhases = !primed_ || phaseReset;
  // h is the hop in analysis samples. When it is 256 the factor is 2, and a deviation of 0.1 rad
  // per analysis hop becomes 0.2 per synthesis hop.
  const float synthesisPerAnalysis = static_cast<float>(512.0 / h);
  for (int b = 0; b < kBins; ++b) {
    if (copyPhases) {
      synthPhaseLeft_[b] = phaseLeft_[b];
      synthPhaseRight_[b] = phaseRight_[b];
    } else {
      const float devL = PrincipalPhase(phaseLeft_[b] - prevPhaseLeft_[b] - expectedPhase_[b]);
      const float devR = PrincipalPhase(phaseRight_[b] - prevPhaseRight_[b] - expectedPhase_[b]);
      // (expected + deviation) * 512 / h; expected * 512 / h is the bin's own advance per
      // synthesis hop. The synthesis phase is kept as a principal value so that single
      // precision does not lose it over a long render.
      synthPhaseLeft_[b] =
          PrincipalPhase(synthPhaseLeft_[b] + binAdvance_[b] + devL * synthesisPerAnalysis);
      synthPhaseRight_[b] =
          PrincipalPhase(synthPhaseRight_[b] + binAdvance_[b] + devR * synthesisPerAnalysis);
    }
    prevPhaseLeft_[b] = phaseLeft_[b];
    prevPhaseRight_[b] = phaseRight_[b];
  }

  // Phase locking: bins follow the nearest spectral peak.
  if (phaseLocking) {
    const float threshold = 0.015f * largest;
    auto isPeak = [&](int b) {
      // The end bins count as peaks, so both scans have a valid neighbour even in silence.
      // prevCombined_ already holds this frame's magnitudes here, and the uneven comparisons pick
      // the last bin of a flat top.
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
      // A tie goes to the lower peak: between peaks at 10 and 14, bin 12 follows 10 and bin 13
      // follows 14.
      nearestPeak_[b] = (above - b) < (b - lower) ? above : lower;
    }
    for (int b = 0; b < kBins; ++b) {
      const int p = nearestPeak_[b];
      if (p == b) continue;
      // Peaks map to themselves and are skipped, so the phase read at p is still the propagated
      // one. Each other bin keeps its analysed offset from that peak.
      synthPhaseLeft_[b] = synthPhaseLeft_[p] + WrapRotation(phaseLeft_[b] - phaseLeft_[p]);
      synthPhaseRight_[b] = synthPhaseRight_[p] + WrapRotation(phaseRight_[b] - phaseRight_[p]);
    }
  }

  // Stereo phase coherence: both sides turn by one common rotation.
  if (stereoPhaseCoherence) {
    // The rotations are averaged as vectors weighted by magnitude, so angles near pi and -pi do
    // not average to 0. This must follow the locking, whose phases it reads and replaces; the
    // analysed left-right phase difference is restored.
    for (int b = 0; b < kBins; ++b) {
      const float rL = WrapRotation(synthPhaseLeft_[b] - phaseLeft_[b]);
      const float rR = WrapRotation(synthPhaseRight_[b] - phaseRight_[b]);
      const float mL = magLeft_[b];
      const float mR = magRight_[b];
      const float x = mR * std::cos(rR) + mL * std::cos(rL);
      const float y = mR * std::sin(rR) + mL * std::sin(rL);
      float common;
      if (static_cast<double>(x) * x + static_cast<double>(y) * y > 1e-20) {
        common = std::atan2(y, x);
      } else {
        // The vectors cancel or both sides are silent, so their angle means nothing; the louder
        // side decides, left on a tie.
        common = mR <= mL ? rL : rR;
      }
      synthPhaseLeft_[b] = phaseLeft_[b] + common;
      synthPhaseRight_[b] = phaseRight_[b] + common;
    }
  }

  // Synthesis spectrum with its conjugate-symmetric half.
  for (int b = 0; b < kBins; ++b) {
    reLeft_[b] = magLeft_[b] * std::cos(synthPhaseLeft_[b]);
    imLeft_[b] = magLeft_[b] * std::sin(synthPhaseLeft_[b]);
    reRight_[b] = magRight_[b] * std::cos(synthPhaseRight_[b]);
    imRight_[b] = magRight_[b] * std::sin(synthPhaseRight_[b]);
  }
  // The inverse needs the upper half as the mirrored conjugate to give a real signal; only the
  // real arrays are read after it.
  for (int k = kBins; k < kFrameSize; ++k) {
    reLeft_[k] = reLeft_[kFrameSize - k];
    imLeft_[k] = -imLeft_[kFrameSize - k];
    reRight_[k] = reRight_[kFrameSize - k];
    imRight_[k] = -imRight_[kFrameSize - k];
  }
  primed_ = true;

  ComplexFft(reLeft_.data(), imLeft_.data(), kFrameSize, FftDirection::Inverse);
  ComplexFft(reRight_.data(), imRight_.data(), kFrameSize, FftDirection::Inverse);

  // Limiter: a frame may not overshoot its input by more than 10 % once it is loud.
  float outputPeak = 0.0f;
  double outputEnergy = 0.0;
  for (int i = 0; i < kFrameSize; ++i) {
    const float l = reLeft_[i];
    const float r = reRight_[i];
    outputPeak = std::max(outputPeak, std::max(std::fabs(l), std::fabs(r)));
    outputEnergy += (static_cast<double>(l) * l + static_cast<double>(r) * r) * 0.5;
  }
  float g = 1.0f;
  if (inputPeak > 1e-5f && outputPeak > 0.9f && inputEnergy > 1e-10 && outputEnergy > 1e-10) {
    g = std::min(inputPeak * 1.1f / outputPeak, 1.0f);
  }
  // The gain falls at once but recovers by 35 % of the gap per frame: from 0.8 towards 1 it goes
  // to 0.87, then 0.9155.
  if (g >= limiterGain_) g = limiterGain_ + (g - limiterGain_) * 0.35f;
  limiterGain_ = g;
  minimumLimiterGain_ = std::min(minimumLimiterGain_, g);
  if (g < 0.999999f) {
    ++limitedFrames_;
    for (int i = 0; i < kFrameSize; ++i) {
      reLeft_[i] *= g;
      reRight_[i] *= g;
    }
  }

  // This comes before the overlap-add so that the new frame survives. The weights are cleared too,
  // or the division below would scale the attack down.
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
    sumLeft_[i] += w * reLeft_[i];
    sumRight_[i] += w * reRight_[i];
    // The frame already carries the analysis window, so its weight is the product of both windows;
    // dividing by the summed weight restores the level for any window mix.
    sumWeight_[i] += w * a;
  }

  for (int i = 0; i < kHop && ringCount_ < kRingSize; ++i) {
    const float weight = sumWeight_[i];
    float l = 0.0f;
    float r = 0.0f;
    // Near-zero weight, as at the first sample after a reset where the window is 0, gives silence
    // instead of a huge quotient.
    if (weight > 1e-5f) {
      l = sumLeft_[i] / weight;
      r = sumRight_[i] / weight;
    }
    ringLeft_[ringWrite_] = l;
    ringRight_[ringWrite_] = r;
    ringWrite_ = (ringWrite_ + 1) % kRingSize;
    ++ringCount_;
  }

  // The sums move left by one hop, which std::copy permits because the destination starts before
  // the source. The zeroed tail is where the next frame adds fresh samples.
  std::copy(sumLeft_.begin() + kHop, sumLeft_.end(), sumLeft_.begin());
  std::copy(sumRight_.begin() + kHop, sumRight_.end(), sumRight_.begin());
  std::copy(sumWeight_.begin() + kHop, sumWeight_.end(), sumWeight_.begin());
  std::fill(sumLeft_.end() - kHop, sumLeft_.end(), 0.0f);
  std::fill(sumRight_.end() - kHop, sumRight_.end(), 0.0f);
  std::fill(sumWeight_.end() - kHop, sumWeight_.end(), 0.0f);
  if (holdCountdown_ > 0) --holdCountdown_;
  analysisPosition_ += analysisHop_;
}

// Interpolates at readFraction_ between two ring samples, then steps by pitchRatio_ and drops the
// whole samples passed. With 1.5, one read drops 1 and leaves 0.5; the next drops 2 and leaves 0.
// An empty ring gives zeros and false, and the source position stays put.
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
