/*
 * Limits a stereo signal by looking ahead: process measures the interpolated peaks around each new
 * frame, turns them into a permitted gain and queues that gain. The audio waits in a ring
 * meanwhile, so the gain can come down in small steps before the peak leaves. History, ring, queue
 * and clock advance together once per frame, and reset restarts them all.
 */
#include "dsp/effects/true_peak_guard.h"

#include <algorithm>
#include <cmath>

#include "dsp/effects/true_peak_taps.h"

namespace tw {
namespace {

// 0.6 dB below the ceiling, and the weight of the taps' spread that the estimate adds.
constexpr double kHeadroom = 0.933254300796991;
constexpr double kSpreadWeight = 1.0 / 64.0;
// Each weight is that tap's distance in frames from tap 5. The gain moves by at most 1/64 per
// frame, so a tap three frames away may be scaled by up to 3/64 more or less than the centre.
constexpr std::array<double, kTruePeakTapsPerPhase> kSpreadTapWeights{5, 4, 3, 2, 1, 0,
                                                                      1, 2, 3, 4, 5, 6};

}  // namespace

TruePeakGuard::TruePeakGuard() { reset(); }

void TruePeakGuard::reset() {
  for (auto& h : history_) h.fill(0.0);
  historyIndex_ = 0;
  for (auto& f : ring_) f = {0.0, 0.0};
  ringIndex_ = 0;
  queueFront_ = 0;
  queueSize_ = 0;
  now_ = 0;
  gain_ = 1.0;
}

TruePeakGuard::Output TruePeakGuard::process(double left, double right, double ceiling,
                                             double releaseStep) {
  historyIndex_ = (historyIndex_ + 1) % kHistory;
  history_[0][historyIndex_] = left;
  history_[1][historyIndex_] = right;

  // Largest factor that keeps every interpolated phase, plus a margin for the taps' spread,
  // under the headroom.
  const double limit = ceiling * kHeadroom;
  double d = 1.0;
  for (int ch = 0; ch < 2 && d > 0.0; ++ch) {
    for (int p = 0; p < kTruePeakPhases; ++p) {
      double sum = 0.0;
      double spread = 0.0;
      int idx = historyIndex_;
      for (int k = 0; k < kTruePeakTapsPerPhase; ++k) {
        const double term = kTruePeakTaps[p][k] * history_[ch][idx];
        sum += term;
        spread += std::fabs(term) * kSpreadTapWeights[k];
        idx = idx == 0 ? kHistory - 1 : idx - 1;
      }
      const double magnitude = std::fabs(sum);
      if (magnitude <= 1e-15) continue;
      const double rhs = limit - kSpreadWeight * spread;
      if (rhs < 0.0) {
        d = 0.0;
        break;
      }
      d = std::min(d, rhs / magnitude);
    }
  }

  // Sliding minimum over the last 65 frames, each entry relaxing by 1/64 per frame of age.
  while (queueSize_ > 0 && now_ - queue_[queueFront_].time > kWindow - 1) {
    queueFront_ = (queueFront_ + 1) % static_cast<int>(queue_.size());
    --queueSize_;
  }
  while (queueSize_ > 0) {
    const int back = (queueFront_ + queueSize_ - 1) % static_cast<int>(queue_.size());
    const Entry& e = queue_[back];
    // Both limits tighten at 1/64 per frame, so their order never changes and a looser older entry
    // can go for good. The front is then the strictest.
    if (e.value > d + static_cast<double>(now_ - e.time) / 64.0) {
      --queueSize_;
    } else {
      break;
    }
  }
  queue_[(queueFront_ + queueSize_) % static_cast<int>(queue_.size())] = {now_, d};
  ++queueSize_;
  const Entry& front = queue_[queueFront_];
  // An entry does not bind when new and reaches its own value at age 64: for 0.5, age 48 allows
  // 0.75. Those 64 frames plus the five to tap 5 match the 69-frame delay.
  const double allowed =
      std::min(1.0, front.value + static_cast<double>(front.time - now_ + 64) / 64.0);
  gain_ = std::min(gain_ + std::min((1.0 - gain_) * releaseStep, 1.0 / 64.0), allowed);

  ring_[ringIndex_] = {left, right};
  ringIndex_ = (ringIndex_ + 1) % kRing;
  const auto& delayed = ring_[ringIndex_];
  ++now_;
  return {delayed[0] * gain_, delayed[1] * gain_, gain_};
}

}  // namespace tw
