/*
 * Plays a clip region at another speed with its pitch kept, by overlapping phase-corrected spectra
 * of windowed frames. start() sizes the buffers, setFactor() sets how far the analysis moves per
 * hop, and run() fills the ring that readFrame() empties. Two positions travel through the source:
 * readPos_ steps by a whole hop as frames are analysed, outPos_ by one factor as each frame is
 * taken out. A requested resync is only a flag here: run() does not look at it, so the caller has
 * to call resync().
 */
#include "dsp/warp/real_time_stretcher.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/complex_fft.h"
#include "dsp/dsp_constants.h"
#include "dsp/interleaved_read.h"

namespace tw {

void RealTimeStretcher::start(double head) {
  if (ready_) {
    resync(head);
  } else {
    const int size = kWindowSize;
    // A factor set before the first start() is replaced by 1 here; later starts keep the current
    // factor.
    analysisHop_ = kSynthesisHop;
    factor_ = 1.0;
    readPos_ = outPos_ = std::max(head, 0.0);
    window_.assign(static_cast<size_t>(size), 0.0f);
    for (int i = 0; i < size; ++i) {
      window_[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * i / (size - 1)));
    }
    // Phases are kept for bins 0 to 512 only, since the upper half of the spectrum is mirrored
    // from them.
    const size_t bins = static_cast<size_t>(size / 2 + 1);
    for (int c = 0; c < 2; ++c) {
      re_[c].assign(static_cast<size_t>(size), 0.0f);
      im_[c].assign(static_cast<size_t>(size), 0.0f);
      accum_[c].assign(static_cast<size_t>(size), 0.0f);
      lastPhase_[c].assign(bins, 0.0f);
      sumPhase_[c].assign(bins, 0.0f);
    }
    ring_.assign(static_cast<size_t>(kRingFrames) * 2, 0.0f);
    readIndex_ = writeIndex_ = count_ = 0;
    exhausted_ = false;
    ready_ = true;
  }
  // Keeps the head as given, so a negative one is remembered although both positions begin at 0.
  sourcePosition_ = head;
  resyncRequested_ = false;
}

void RealTimeStretcher::resync(double head) {
  if (!ready_) return;
  for (int c = 0; c < 2; ++c) {
    std::fill(re_[c].begin(), re_[c].end(), 0.0f);
    std::fill(im_[c].begin(), im_[c].end(), 0.0f);
    // Without this the tail of the old position would be added to the first hop of the new one.
    std::fill(accum_[c].begin(), accum_[c].end(), 0.0f);
    std::fill(lastPhase_[c].begin(), lastPhase_[c].end(), 0.0f);
    std::fill(sumPhase_[c].begin(), sumPhase_[c].end(), 0.0f);
  }
  readPos_ = outPos_ = std::max(head, 0.0);
  readIndex_ = writeIndex_ = count_ = 0;
  exhausted_ = false;
  resyncRequested_ = false;
}

// Leaves the phases and the overlap accumulator alone, so the next run() continues from them;
// resync() zeroes both.
void RealTimeStretcher::clearOutput() {
  exhausted_ = false;
  resyncRequested_ = false;
  readIndex_ = 0;
  writeIndex_ = 0;
  count_ = 0;
}

void RealTimeStretcher::setFactor(double factor) {
  // The tolerance is relative: going from 1 to 1.0000005 changes the hop but keeps the phase
  // state.
  if (ready_ && std::fabs(factor - factor_) > std::max(std::fabs(factor) * 1e-6, 1e-9)) {
    resyncRequested_ = true;
  }
  analysisHop_ = factor * kSynthesisHop;
  if (!(std::isfinite(analysisHop_) && analysisHop_ > 0.0)) analysisHop_ = kSynthesisHop;
  factor_ = factor;
}

void RealTimeStretcher::run(const Source& source, uint32_t wanted) {
  if (!ready_) return;
  const int n = kWindowSize;
  const int hop = kSynthesisHop;
  const int64_t frames = source.frames;
  if (frames <= 0) return;
  const int ch = std::max(1, source.channels);
  // The region keeps at least one frame, so len can divide: with 1000 frames, a region of 2000 to
  // 500 becomes 999 to 1000.
  const double s = std::clamp(source.regionStart, 0.0, static_cast<double>(frames - 1));
  const double e = std::clamp(source.regionEnd, s + 1.0, static_cast<double>(frames));
  const double len = e - s;
  const bool wraps = source.wraps;
  auto wrapInto = [&](double x) {
    if (!std::isfinite(x)) return s;
    if (x >= s && x < e) return x;
    // fmod keeps the sign of its argument, hence the correction: in a region of 100 to 300,
    // position 50 gives -50, then 150, and lands on 250.
    double m = std::fmod(x - s, len);
    if (m < 0) m += len;
    return s + m;
  };
  if (wraps) {
    readPos_ = wrapInto(readPos_);
    outPos_ = wrapInto(outPos_);
  } else {
    // A position before the region moves up to its start; one past the end stays there and makes
    // the loop below report exhaustion.
    readPos_ = std::max(readPos_, s);
    outPos_ = std::max(outPos_, s);
  }
  const uint32_t capacity = static_cast<uint32_t>(ring_.size() / 2);
  const float* data = source.samples;
  const size_t sampleCount = source.sampleCount;
  const size_t bins = static_cast<size_t>(n / 2);
  // Scales the phase advance measured over one analysis hop to one synthesis hop. At factor 2 the
  // hop is 1024, which gives 0.5 when the rates are equal.
  const double ratio = (analysisHop_ > 0.0 ? hop / analysisHop_ : 1.0) * source.rateRatio;
  while (count_ < wanted && !exhausted_) {
    if (!wraps && readPos_ >= e) {
      exhausted_ = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      double pos = readPos_ + i;
      float l = 0.0f, r = 0.0f;
      if (wraps) pos = wrapInto(pos);
      // In a region that does not wrap, the part of a window beyond the end stays silent.
      if (pos >= s && pos < e) ReadInterleaved(data, sampleCount, ch, pos, frames, wraps, static_cast<int64_t>(s), l, r);
      const float w = window_[static_cast<size_t>(i)];
      re_[0][static_cast<size_t>(i)] = l * w;
      re_[1][static_cast<size_t>(i)] = r * w;
      im_[0][static_cast<size_t>(i)] = 0.0f;
      im_[1][static_cast<size_t>(i)] = 0.0f;
    }
    for (int c = 0; c < 2; ++c) {
      float* re = re_[c].data();
      float* im = im_[c].data();
      ComplexFft(re, im, n, FftDirection::Forward);
      for (size_t k = 0; k <= bins; ++k) {
        const double mag = std::hypot(re[k], im[k]);
        const double ph = std::atan2(im[k], re[k]);
        const double expected = static_cast<double>(k) * kTwoPi / n * analysisHop_;
        // The measured phase is known only modulo a full turn, so the distance from the bin
        // centre's expected advance is taken as the shortest one. It must be computed before
        // lastPhase_ is overwritten.
        double dev = std::remainder(ph - lastPhase_[c][k] - expected, kTwoPi);
        if (!std::isfinite(dev)) dev = 0.0;
        lastPhase_[c][k] = static_cast<float>(ph);
        // At ratio 1 this sum follows the measured phase, so the frame keeps its own phases.
        // Wrapping keeps the stored float small and so precise.
        const double sum = std::remainder(sumPhase_[c][k] + (dev + expected) * ratio, kTwoPi);
        sumPhase_[c][k] = static_cast<float>(std::isfinite(sum) ? sum : 0.0);
        re[k] = static_cast<float>(mag * std::cos(sumPhase_[c][k]));
        im[k] = static_cast<float>(mag * std::sin(sumPhase_[c][k]));
      }
      // Bins 513 to 1023 become the conjugates of 511 down to 1, as in the spectrum of a real
      // signal; only re is used after the inverse transform.
      for (size_t k = bins + 1; k < static_cast<size_t>(n); ++k) {
        re[k] = re[static_cast<size_t>(n) - k];
        im[k] = -im[static_cast<size_t>(n) - k];
      }
      ComplexFft(re, im, n, FftDirection::Inverse);  // scales by 1 / n
      float* acc = accum_[c].data();
      for (int i = 0; i < n; ++i) acc[i] += 2.0f * window_[static_cast<size_t>(i)] * re[i];
    }
    // The first 512 accumulated samples are complete, because the next frame starts one hop later.
    for (int i = 0; i < hop && count_ < capacity; ++i) {
      const uint32_t w = writeIndex_;
      ring_[w * 2] = accum_[0][static_cast<size_t>(i)];
      ring_[w * 2 + 1] = accum_[1][static_cast<size_t>(i)];
      writeIndex_ = (w + 1) % capacity;
      ++count_;
    }
    for (int c = 0; c < 2; ++c) {
      float* acc = accum_[c].data();
      std::copy(acc + hop, acc + n, acc);
      std::fill(acc + (n - hop), acc + n, 0.0f);
    }
    readPos_ += analysisHop_;
    // fmod rather than one subtraction, because a hop can exceed the region: in 0 to 200, 100 +
    // 512 becomes 12.
    if (wraps && readPos_ >= e) {
      readPos_ = std::isfinite(readPos_) ? s + std::fmod(readPos_ - s, len) : s;
    }
    // Ends the loop when more frames are wanted than the ring can hold.
    if (count_ >= capacity) break;
  }
}

bool RealTimeStretcher::readFrame(float& left, float& right, double& position, double regionStart, double regionEnd,
                                  bool wraps) {
  if (count_ == 0) return false;
  const uint32_t capacity = static_cast<uint32_t>(ring_.size() / 2);
  const uint32_t ri = readIndex_;
  left = ring_[ri * 2];
  right = ring_[ri * 2 + 1];
  readIndex_ = (ri + 1) % capacity;
  --count_;
  position = outPos_;
  // 512 frames of this step equal one analysis hop, so both positions cover the same distance.
  outPos_ += factor_;
  if (wraps && outPos_ >= regionEnd) {
    outPos_ = regionStart + std::fmod(outPos_ - regionStart, std::max(regionEnd - regionStart, 1.0));
  }
  return true;
}

}  // namespace tw
