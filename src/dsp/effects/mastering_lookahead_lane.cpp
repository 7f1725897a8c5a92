/*
 * Soft-clips stereo frames and delays them, so a limiter can see a peak before its audio comes
 * out. process() clips directly at factor 1; otherwise oversample_() interpolates, clips at the
 * higher rate and filters back down. The result goes into a ring from which an older frame is
 * read. reset() sets the factor, filter pointers and delay that process() relies on.
 */
#include "dsp/effects/mastering_lookahead_lane.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw {
namespace {

// Sums the power series of the Bessel function I0 for the Kaiser window. Each term is the previous
// one times (x / 2k) squared, so no factorials are needed, and the loop ends once a term is too
// small to change the sum.
double BesselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 64; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

template <int N>
std::array<double, N> DesignLowPass(int factor) {
  std::array<double, N> h{};
  const double beta = 8.6;
  const double centre = (N - 1) / 2.0;
  double total = 0.0;
  for (int n = 0; n < N; ++n) {
    const double j = n - centre;
    // The centre tap takes the sinc's limit, 1 / factor, because the general formula would divide
    // zero by zero there.
    const double sinc = j == 0.0 ? 1.0 / factor
                                 : std::sin(std::numbers::pi * j / factor) / (std::numbers::pi * j);
    const double r = 2.0 * n / (N - 1) - 1.0;
    const double window = BesselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / BesselI0(beta);
    h[n] = sinc * window;
    total += h[n];
  }
  // A tap sum of 1 gives unity gain at DC.
  for (double& v : h) v /= total;
  return h;
}

const std::array<double, 65>& Filter2x() {
  static const std::array<double, 65> h = DesignLowPass<65>(2);
  return h;
}

const std::array<double, 129>& Filter4x() {
  static const std::array<double, 129> h = DesignLowPass<129>(4);
  return h;
}

using Branches = std::array<std::array<double, MasteringLookaheadLane::kHistoryFrames>, 4>;

Branches MakeBranches(const double* h, int taps, int factor) {
  Branches b{};
  constexpr int last = MasteringLookaheadLane::kHistoryFrames - 1;
  for (int phase = 0; phase < factor; ++phase) {
    // Tap m of a branch weights the input m frames ago, hence the reversed slot. With 65 taps and
    // factor 2, phase 0 gets 33 taps and phase 1 gets 32, leaving its slot 0 at zero. Multiplying
    // by factor restores the level lost by spreading each input over factor output samples.
    for (int m = 0; phase + factor * m < taps; ++m) b[phase][last - m] = factor * h[phase + factor * m];
  }
  return b;
}

const Branches& Branches2x() {
  static const Branches b = MakeBranches(Filter2x().data(), 65, 2);
  return b;
}

const Branches& Branches4x() {
  static const Branches b = MakeBranches(Filter4x().data(), 129, 4);
  return b;
}

}  // namespace

int MasteringLookaheadLane::lookaheadMsFor(int mode) {
  return mode == 1 ? 1 : mode == 2 ? 5 : 0;
}

int MasteringLookaheadLane::oversamplingFor(int mode) {
  return mode == 1 ? 2 : mode == 2 ? 4 : 1;
}

double MasteringLookaheadLane::clip(double value, double amount, double ceiling) {
  const double magnitude = std::fabs(value);
  const double t = 0.75 * ceiling;
  if (amount <= 0.0 || magnitude <= t) return value;
  // The curve leaves the threshold with slope 1 and approaches the ceiling without reaching it.
  // With ceiling 1 and magnitude 1.25, s is 0.75 + 0.25 * 0.5 / 0.75, about 0.917. An amount of
  // 0.5 goes only half way, to about 1.083, so the ceiling bounds the result only at full amount.
  const double s = t + (ceiling - t) * (magnitude - t) / ((ceiling - t) + (magnitude - t));
  return std::copysign(magnitude + (s - magnitude) * amount, value);
}

double MasteringLookaheadLane::filterTap(int factor, int n) {
  if (factor == 2 && n >= 0 && n < 65) return Filter2x()[n];
  if (factor == 4 && n >= 0 && n < 129) return Filter4x()[n];
  return 0.0;
}

MasteringLookaheadLane::MasteringLookaheadLane(double sampleRate) : sampleRate_(sampleRate) {
  // Build the shared filter tables now, not on the audio thread.
  Branches2x();
  Branches4x();
  const int64_t rate = std::max<int64_t>(static_cast<int64_t>(sampleRate), 0);
  // Uses the same rounding as the 5 ms window in reset(), plus one slot because process() writes
  // before it reads. At 48000 Hz this is 241 slots for a delay of 240. It must precede reset(),
  // which limits the delay by this size.
  line_.assign(static_cast<size_t>((rate + 100) * 5 / 1000 + 1), {0.0, 0.0});
  reset(0);
}

void MasteringLookaheadLane::reset(int mode) {
  mode_ = mode;
  factor_ = oversamplingFor(mode);
  taps_ = factor_ == 2 ? 65 : factor_ == 4 ? 129 : 0;
  filter_ = factor_ == 2 ? Filter2x().data() : factor_ == 4 ? Filter4x().data() : nullptr;
  branches_ = factor_ == 2 ? &Branches2x() : factor_ == 4 ? &Branches4x() : nullptr;
  window_ = static_cast<int>(
      (static_cast<int64_t>(lookaheadMsFor(mode)) * static_cast<int64_t>(sampleRate_) + 500) / 1000);
  delay_ = std::min(window_, static_cast<int>(line_.size()) - 1);
  for (auto& h : history_) h.fill(0.0);
  for (auto& r : ring_) r.fill(0.0);
  historyIndex_ = 0;
  ringIndex_ = {0, 0};
  // The old frames stay in the line, but process() returns silence until enough new ones are
  // written, so neither they nor lineWrite_ need clearing.
  lineWritten_ = 0;
}

double MasteringLookaheadLane::oversample_(int ch, double input, double clipAmount,
                                           double ceiling) {
  auto& history = history_[ch];
  auto& ring = ring_[ch];
  int& ri = ringIndex_[ch];
  history[historyIndex_] = input;
  history[historyIndex_ + kHistoryFrames] = input;
  // The last 33 inputs, oldest first, newest last.
  const double* window = history.data() + historyIndex_ + 1;
  const int L = factor_;
  const int N = taps_;
  double output = 0.0;
  for (int phase = 0; phase < L; ++phase) {
    const auto& branch = (*branches_)[phase];
    double u = 0.0;
    for (int j = 0; j < kHistoryFrames; ++j) u += branch[j] * window[j];
    ri = ri + 1 == N ? 0 : ri + 1;
    const double clipped = clip(u, clipAmount, ceiling);
    ring[ri] = clipped;
    ring[ri + N] = clipped;
    // The later phases stay in the ring for the next call's decimation. Both filters together
    // delay the signal by 32 input frames, at 2x and 4x alike.
    if (phase == 0) {
      // Decimate right after the newest phase-0 value is in; the filter is symmetric, so it
      // runs over the window oldest first.
      const double* last = ring.data() + ri + 1;
      for (int k = 0; k < N; ++k) output += filter_[k] * last[k];
    }
  }
  return output;
}

MasteringLookaheadLane::Frame MasteringLookaheadLane::process(double left, double right,
                                                              double clipAmount, double ceiling) {
  double l;
  double r;
  if (factor_ == 1) {
    l = clip(left, clipAmount, ceiling);
    r = clip(right, clipAmount, ceiling);
  } else {
    // Both channels share this index, so it advances once per frame, before either call.
    historyIndex_ = historyIndex_ + 1 == kHistoryFrames ? 0 : historyIndex_ + 1;
    l = oversample_(0, left, clipAmount, ceiling);
    r = oversample_(1, right, clipAmount, ceiling);
  }
  const int length = static_cast<int>(line_.size());
  line_[static_cast<size_t>(lineWrite_)] = {l, r};
  if (lineWritten_ < length) ++lineWritten_;
  Frame frame{std::max(std::fabs(l), std::fabs(r)), 0.0, 0.0};
  if (delay_ < lineWritten_) {
    int read = lineWrite_ - delay_;
    if (read < 0) read += length;
    frame.left = line_[static_cast<size_t>(read)][0];
    frame.right = line_[static_cast<size_t>(read)][1];
  }
  lineWrite_ = lineWrite_ + 1 == length ? 0 : lineWrite_ + 1;
  return frame;
}

}  // namespace tw
