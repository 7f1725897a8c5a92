/*
 * Measures the output frame by frame and hands the results to other threads. processFrame()
 * updates the decaying holds, the RMS average and the K-weighted energy; each full 100 ms of
 * energy goes to closeSubBlock_(), which derives the three loudness values. None of this is
 * visible to readers until publish() copies it into atomics, which read() collects under a
 * sequence guard. The reset methods change only the audio thread's state, so their effect also
 * shows at the next publish(), and the caller has to poll the reset request itself.
 */
#include "dsp/effects/mastering_meters.h"

#include <algorithm>
#include <cmath>

#include "dsp/effects/true_peak_taps.h"

namespace tw {
namespace {

constexpr double kLoudnessOffset = -0.691;
// Energies at or below this, about -200.7 on the loudness scale, are reported as kNoLoudness,
// which also keeps zero out of the logarithm.
constexpr double kMinimumEnergy = 1e-20;

double LoudnessOf(double meanSquare) { return 10.0 * std::log10(meanSquare) + kLoudnessOffset; }

}  // namespace

// A transposed direct form II section. The order matters: s1 must take the old s2 before s2 is
// replaced. Tiny states are set to zero so that a decaying tail does not linger in slow denormal
// numbers.
double MasteringMeters::Biquad::run(double x) {
  const double y = b0 * x + s1;
  s1 = b1 * x - a1 * y + s2;
  s2 = b2 * x - a2 * y;
  if (std::fabs(s1) < 1e-24) s1 = 0.0;
  if (std::fabs(s2) < 1e-24) s2 = 0.0;
  return y;
}

MasteringMeters::MasteringMeters(double sampleRate)
    : sampleRate_(sampleRate),
      holdDecay_(std::exp(-1.0 / (sampleRate * 0.25))),
      meanSquareStep_(1.0 - std::exp(-1.0 / (sampleRate * 0.3))) {
  const double fs = sampleRate;
  enabled_ = fs >= 8000.0;
  // Rounds to the nearest tenth of a second, 4800 frames at 48000 Hz. It is set before the early
  // return, so the length is at least 1 even when loudness is disabled.
  subBlockLength_ = std::max(1, static_cast<int>((static_cast<int64_t>(fs) + 5) / 10));
  if (!enabled_) return;
  // K-weighting for the actual rate: a high shelf of about +4 dB, then a 38 Hz high-pass.
  Biquad shelf;
  {
    const double K = std::tan(5284.078578647628 / fs);
    const double Q = 0.7071752369554196;
    const double Vh = std::pow(10.0, 0.19999219269866736);
    const double Vb = std::pow(Vh, 0.499666774155);
    const double a0 = 1.0 + K / Q + K * K;
    shelf.b0 = (Vh + Vb * K / Q + K * K) / a0;
    shelf.b1 = 2.0 * (K * K - Vh) / a0;
    shelf.b2 = (Vh - Vb * K / Q + K * K) / a0;
    shelf.a1 = 2.0 * (K * K - 1.0) / a0;
    shelf.a2 = (1.0 - K / Q + K * K) / a0;
  }
  Biquad highPass;
  {
    const double K = std::tan(119.8061151453059 / fs);
    const double Q = 0.5003270373238773;
    const double a0 = 1.0 + K / Q + K * K;
    // These coefficients sum to zero, so a constant offset adds nothing to the loudness once the
    // filter settles.
    highPass.b0 = 1.0;
    highPass.b1 = -2.0;
    highPass.b2 = 1.0;
    highPass.a1 = 2.0 * (K * K - 1.0) / a0;
    highPass.a2 = (1.0 - K / Q + K * K) / a0;
  }
  for (auto& channel : kWeighting_) {
    channel[0] = shelf;
    channel[1] = highPass;
  }
}

void MasteringMeters::processFrame(double left, double right, double compressorGain,
                                   double limiterGain) {
  const double Q = holdDecay_;

  // True peak: the sample peak and the four interpolated phases between samples.
  historyIndex_ = historyIndex_ + 1 == 12 ? 0 : historyIndex_ + 1;
  history_[0][historyIndex_] = left;
  history_[1][historyIndex_] = right;
  double upper = std::max(std::fabs(left), std::fabs(right));
  for (int p = 0; p < kTruePeakPhases; ++p) {
    double sumL = 0.0;
    double sumR = 0.0;
    int idx = historyIndex_;
    for (int k = 0; k < kTruePeakTapsPerPhase; ++k) {
      sumL += kTruePeakTaps[p][k] * history_[0][idx];
      sumR += kTruePeakTaps[p][k] * history_[1][idx];
      // Walks back in time from the newest sample, so tap k weights the input k frames ago.
      idx = idx == 0 ? 11 : idx - 1;
    }
    upper = std::max({upper, std::fabs(sumL), std::fabs(sumR)});
  }
  truePeakHold_ = std::max(Q * truePeakHold_, upper);

  if (enabled_) {
    const double kL = kWeighting_[0][1].run(kWeighting_[0][0].run(left));
    const double kR = kWeighting_[1][1].run(kWeighting_[1][0].run(right));
    // The channel energies are added, not averaged, unlike in the RMS value below.
    accumulator_ += kL * kL + kR * kR;
    if (++accumulated_ >= subBlockLength_) closeSubBlock_();
  }

  peakHold_ = std::max(Q * peakHold_, std::max(std::fabs(left), std::fabs(right)));
  meanSquare_ += ((left * left + right * right) * 0.5 - meanSquare_) * meanSquareStep_;
  // Holds the reduction rather than the gain, so the shared decay brings the meter back to a gain
  // of 1. A gain of 0.5 is held as 0.5 and fades toward 0; gains above 1 leave no trace, as the
  // hold never goes below 0.
  compressorHold_ = std::max(Q * compressorHold_, 1.0 - compressorGain);
  limiterHold_ = std::max(Q * limiterHold_, 1.0 - limiterGain);
}

void MasteringMeters::closeSubBlock_() {
  ring_[ringIndex_] = accumulator_ / subBlockLength_;
  ringIndex_ = (ringIndex_ + 1) % kRingBlocks;
  ringFill_ = std::min(ringFill_ + 1, kRingBlocks);
  accumulator_ = 0.0;
  accumulated_ = 0;
  // Momentary loudness needs four sub-blocks, so nothing is reported for the first 400 ms after a
  // reset.
  if (ringFill_ < 4) return;

  // Momentary: the newest 400 ms block (four sub-blocks), every 100 ms.
  double m = 0.0;
  // ringIndex_ already points at the next slot to write, so i = 1 is the newest block. Adding
  // kRingBlocks keeps the index from going negative.
  for (int i = 1; i <= 4; ++i) m += ring_[(ringIndex_ - i + kRingBlocks) % kRingBlocks];
  m /= 4.0;
  momentary_ = m > kMinimumEnergy ? static_cast<float>(LoudnessOf(m)) : kNoLoudness;

  // Short-term loudness waits for a full ring, 30 sub-blocks or 3 seconds.
  if (ringFill_ == kRingBlocks) {
    double sum = 0.0;
    for (double v : ring_) sum += v;
    const double mean = sum / kRingBlocks;
    shortTerm_ = mean > kMinimumEnergy ? static_cast<float>(LoudnessOf(mean)) : kNoLoudness;
  }

  if (m <= 0.0) return;
  const double lm = LoudnessOf(m);
  // Blocks at or below the absolute gate leave the histogram and the integrated value as they
  // were, so silence does not pull the result down.
  if (lm <= -70.0) return;
  // Bins are 0.1 LU wide from -70 upward: a block at -22.95 gives 470.5 and goes to bin 470.
  // Anything from +29.9 up shares bin 999.
  const int bin = static_cast<int>(std::min(std::max((lm + 70.0) * 10.0, 0.0), 999.0));
  binEnergy_[bin] += m;
  binCount_[bin] += 1;
  totalEnergy_ += m;
  totalCount_ += 1;
  const double relative = LoudnessOf(totalEnergy_ / static_cast<double>(totalCount_)) - 10.0;
  // Starts at the first bin whose centre reaches the relative gate. A gate of -33.03 gives
  // ceil(369.7 - 0.5) = 370, because the centre of bin 369 is -33.05. A result of 1000 selects no
  // bin at all.
  const int first = std::clamp(
      static_cast<int>(std::ceil((std::max(relative, -70.0) + 70.0) * 10.0 - 0.5)), 0, 1000);
  double energy = 0.0;
  uint64_t count = 0;
  for (int b = first; b < kHistogramBins; ++b) {
    // Bins hold the exact block energies, so the bin width affects only which blocks pass the
    // gate, not their mean.
    energy += binEnergy_[b];
    count += binCount_[b];
  }
  integrated_ = kNoLoudness;
  if (first <= 999 && count != 0) {
    const double mean = energy / static_cast<double>(count);
    if (mean > kMinimumEnergy) integrated_ = static_cast<float>(LoudnessOf(mean));
  }
}

void MasteringMeters::publish() {
  if (peakHold_ < 1e-20) peakHold_ = 0.0;
  if (meanSquare_ < 1e-30) meanSquare_ = 0.0;
  if (compressorHold_ < 1e-12) compressorHold_ = 0.0;
  if (limiterHold_ < 1e-12) limiterHold_ = 0.0;
  if (truePeakHold_ < 1e-20) truePeakHold_ = 0.0;

  // The guard turns odd here and even again after the last value, which is how read() notices an
  // overlap. Only one thread may publish, or the parity loses its meaning.
  writeGuard_.fetch_add(1, std::memory_order_acq_rel);
  truePeak_.store(static_cast<float>(truePeakHold_), std::memory_order_relaxed);
  peak_.store(static_cast<float>(peakHold_), std::memory_order_relaxed);
  rms_.store(static_cast<float>(std::sqrt(meanSquare_)), std::memory_order_relaxed);
  compressorGain_.store(static_cast<float>(1.0 - compressorHold_), std::memory_order_relaxed);
  limiterGain_.store(static_cast<float>(1.0 - limiterHold_), std::memory_order_relaxed);
  momentaryLufs_.store(momentary_, std::memory_order_relaxed);
  shortTermLufs_.store(shortTerm_, std::memory_order_relaxed);
  integratedLufs_.store(integrated_, std::memory_order_relaxed);
  writeGuard_.fetch_add(1, std::memory_order_release);
  sequence_.fetch_add(1, std::memory_order_release);
}

MasteringMeters::Snapshot MasteringMeters::read() const {
  Snapshot s;
  // The retries are bounded so that a reader cannot spin forever; after 64 overlapped attempts the
  // last copy is returned as it is.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const uint64_t before = writeGuard_.load(std::memory_order_acquire);
    s.sequence = sequence_.load(std::memory_order_acquire);
    s.peak = peak_.load(std::memory_order_relaxed);
    s.rms = rms_.load(std::memory_order_relaxed);
    s.truePeak = truePeak_.load(std::memory_order_relaxed);
    s.compressorGain = compressorGain_.load(std::memory_order_relaxed);
    s.limiterGain = limiterGain_.load(std::memory_order_relaxed);
    s.momentaryLufs = momentaryLufs_.load(std::memory_order_relaxed);
    s.shortTermLufs = shortTermLufs_.load(std::memory_order_relaxed);
    s.integratedLufs = integratedLufs_.load(std::memory_order_relaxed);
    // Keeps the relaxed loads above from moving past the second look at the guard.
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && writeGuard_.load(std::memory_order_relaxed) == before) break;
  }
  return s;
}

// Clears only the filter states and keeps their coefficients. The sample peak, RMS and gain holds
// also carry on.
void MasteringMeters::resetShortTerm() {
  for (auto& channel : kWeighting_) {
    for (auto& stage : channel) stage.s1 = stage.s2 = 0.0;
  }
  accumulator_ = 0.0;
  accumulated_ = 0;
  ring_.fill(0.0);
  ringIndex_ = 0;
  ringFill_ = 0;
  momentary_ = kNoLoudness;
  shortTerm_ = kNoLoudness;
  for (auto& h : history_) h.fill(0.0);
  historyIndex_ = 0;
  truePeakHold_ = 0.0;
}

void MasteringMeters::resetLoudness() {
  resetShortTerm();
  binEnergy_.fill(0.0);
  binCount_.fill(0);
  totalEnergy_ = 0.0;
  totalCount_ = 0;
  integrated_ = kNoLoudness;
}

}  // namespace tw
