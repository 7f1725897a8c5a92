/*
 * Runs each stereo sample through gliding parameters, the compressor, the clipper lane, the
 * limiter and, when wanted, the true-peak guard, then meters the result. Parameters are read once
 * per block and the gliding values move towards them sample by sample. A new lookahead mode is
 * noticed only at a block start: the idle lane is reset, fed alongside the current one until
 * filled, then faded in and made current.
 */
#include "dsp/effects/mastering_core.h"

#include <algorithm>
#include <cmath>

namespace tw {

MasteringCore::ParameterRange MasteringCore::rangeOf(int index) {
  if (index < 0 || index >= kParameterCount) return {0.0, 0.0, 0.0};
  return kRanges[index];
}

bool MasteringCore::isValidLookaheadMode(double value) {
  return value >= 0.0 && value <= 2.0 && value == std::floor(value);
}

int64_t MasteringCore::latencyFor(int mode, int64_t sampleRate) {
  // Adding 500 rounds the millisecond part to the nearest sample: at 48000, mode 1 gives 48 + 101
  // = 149 and mode 2 gives 240 + 101 = 341.
  if (mode == 1) return (sampleRate + 500) / 1000 + 101;
  if (mode == 2) return (5 * sampleRate + 500) / 1000 + 101;
  return 0;
}

double MasteringCore::linearCeilingFor(double ceilingDb) {
  const float linear = static_cast<float>(std::pow(10.0, ceilingDb / 20.0));
  // The conversion to float may have rounded up, so one step down keeps the result below the exact
  // level. At 0 dB the ceiling is thus just under 1.
  return static_cast<double>(std::nextafter(linear, 0.0f));
}

MasteringCore::MasteringCore(double sampleRate)
    : sampleRate_(sampleRate),
      rateInteger_(static_cast<int64_t>(sampleRate)),
      lanes_{MasteringLookaheadLane(sampleRate), MasteringLookaheadLane(sampleRate)},
      meters_(sampleRate) {
  for (int i = 0; i < kParameterCount; ++i) {
    params_[i].store(kRanges[i].defaultValue, std::memory_order_relaxed);
  }
  smoothedThreshold_ = kRanges[kThresholdDb].defaultValue;
  smoothedRatio_ = kRanges[kRatio].defaultValue;
  smoothedKnee_ = kRanges[kKneeDb].defaultValue;
  smoothedAmount_ = kRanges[kAmount].defaultValue;
  smoothedClipper_ = kRanges[kClipperAmount].defaultValue;
  // The exact -1 dB level lies above the stepped-down default target, so a first block with the
  // default ceiling drops to that target at once.
  smoothedCeiling_ = std::pow(10.0, -1.0 / 20.0);
}

bool MasteringCore::setParameter(int index, double value) {
  // NaN has to be refused here, since std::clamp would let it through into the smoothed state.
  if (index < 0 || index >= kParameterCount || !std::isfinite(value)) return false;
  if (index == kLookaheadMode && !isValidLookaheadMode(value)) return false;
  params_[index].store(std::clamp(value, kRanges[index].minimum, kRanges[index].maximum),
                       std::memory_order_relaxed);
  return true;
}

double MasteringCore::getParameter(int index) const {
  if (index < 0 || index >= kParameterCount) return 0.0;
  return params_[index].load(std::memory_order_relaxed);
}

int64_t MasteringCore::latencySamples() const {
  return latencyFor(static_cast<int>(params_[kLookaheadMode].load(std::memory_order_relaxed)),
                    rateInteger_);
}

// The smoothed parameters, compressor gain and limiter gain are kept, so levels continue from
// where they were. Lane 0 takes the wanted mode directly, without a crossfade.
void MasteringCore::resetState_(int mode) {
  meters_.resetShortTerm();
  guard_.reset();
  guardReady_ = true;
  currentLane_ = 0;
  lanes_[0].reset(mode);
  lanes_[1].reset(0);
  waitCounter_ = 0;
  crossfadePosition_ = 0;
  crossfadeLength_ = 0;
  windowLength_ = 0;
  windowCounter_ = 0;
  runningPeak_ = 0.0;
  heldPeak_ = 0.0;
  windowAttackStep_ = 1.0;
  initialised_ = true;
}

void MasteringCore::process(const float* inL, const float* inR, float* outL, float* outR,
                            int frames) {
  reportedLatency_.store(-1, std::memory_order_release);
  std::array<double, kParameterCount> p;
  for (int i = 0; i < kParameterCount; ++i) p[i] = params_[i].load(std::memory_order_relaxed);
  const int mode = static_cast<int>(p[kLookaheadMode]);

  // The exchange comes first so that a pending request is consumed even when the first block would
  // reset anyway.
  if (resetRequested_.exchange(false, std::memory_order_acq_rel) || !initialised_) {
    resetState_(mode);
  }
  if (meters_.takeLoudnessResetRequest()) meters_.resetLoudness();

  // A mode change during a running switch waits until that switch has ended. The latency stays -1
  // through the block in which the fade finishes and is reported from the next one.
  if (crossfadeLength_ == 0) {
    if (mode == lanes_[currentLane_].mode()) {
      reportedLatency_.store(latencyFor(mode, rateInteger_), std::memory_order_release);
    } else {
      lanes_[1 - currentLane_].reset(mode);
      // The new lane runs unheard for its latency plus 32 samples: 341 + 32 = 373 for mode 2 at
      // 48000. Mode 0 needs no wait.
      waitCounter_ = static_cast<int>(latencyFor(mode, rateInteger_)) + (mode != 0 ? 32 : 0);
      crossfadePosition_ = 0;
      // About 5 ms, 240 samples at 48000. The minimum of 2 keeps the division by length - 1 valid.
      crossfadeLength_ = std::max<int>(2, static_cast<int>((5 * rateInteger_ + 500) / 1000));
    }
  }

  const double sr = sampleRate_;
  // One-pole step with a 10 ms time constant, about 0.0021 per sample at 48000.
  const double smoothStep = 1.0 - std::exp(-1.0 / (sr * 0.01));
  const double attackStep = 1.0 - std::exp(-1000.0 / (p[kAttackMs] * sr));
  const double releaseStep = 1.0 - std::exp(-1000.0 / (p[kReleaseMs] * sr));
  const double limiterReleaseStep = 1.0 - std::exp(-1000.0 / (p[kLimiterReleaseMs] * sr));
  const double makeupTarget = std::pow(10.0, p[kMakeupDb] / 20.0);
  const double ceilingTarget = linearCeilingFor(p[kCeilingDb]);
  // A lower ceiling applies at once so no sample passes above it while the value glides.
  if (ceilingTarget < smoothedCeiling_) smoothedCeiling_ = ceilingTarget;

  for (int n = 0; n < frames; ++n) {
    smoothedThreshold_ += (p[kThresholdDb] - smoothedThreshold_) * smoothStep;
    smoothedRatio_ += (p[kRatio] - smoothedRatio_) * smoothStep;
    smoothedKnee_ += (p[kKneeDb] - smoothedKnee_) * smoothStep;
    smoothedAmount_ += (p[kAmount] - smoothedAmount_) * smoothStep;
    smoothedClipper_ += (p[kClipperAmount] - smoothedClipper_) * smoothStep;
    smoothedCeiling_ += (ceilingTarget - smoothedCeiling_) * smoothStep;
    smoothedMakeup_ += (makeupTarget - smoothedMakeup_) * smoothStep;

    // Both inputs of a frame are read before either output is written, so processing in place
    // works.
    double xL = inL[n];
    double xR = inR[n];
    // A single NaN would otherwise stay in the recursive gains for good.
    xL = std::isfinite(xL) ? std::clamp(xL, -64.0, 64.0) : 0.0;
    xR = std::isfinite(xR) ? std::clamp(xR, -64.0, 64.0) : 0.0;

    // Compressor: a peak gain computer with a soft knee, no envelope follower.
    const double peak = std::max(std::fabs(xL), std::fabs(xR));
    // The floor of 1e-12 turns silence into -240 dB instead of the log of zero.
    const double over = 20.0 * std::log10(std::max(peak, 1e-12)) - smoothedThreshold_;
    const double knee = smoothedKnee_;
    const double slope = 1.0 - 1.0 / smoothedRatio_;
    double reduction = 0.0;
    // With knee 6 and ratio 2, a level at the threshold is reduced by 0.5 * 9 / 12 = 0.375 dB. At
    // 3 dB over, both branches give 1.5 dB, so the curve has no step. A knee near zero skips this
    // division.
    if (knee > 1e-6 && over > -knee / 2.0 && over < knee / 2.0) {
      reduction = slope * (over + knee / 2.0) * (over + knee / 2.0) / (2.0 * knee);
    } else if (over >= knee / 2.0) {
      reduction = slope * over;
    }
    const double target = reduction > 0.0 ? std::pow(10.0, -reduction / 20.0) : 1.0;
    compressorGain_ += (target - compressorGain_) * (target < compressorGain_ ? attackStep : releaseStep);
    // The amount scales the gain's distance from 1: gain 0.5 at amount 0.5 applies 0.75.
    const double applied = 1.0 - (1.0 - compressorGain_) * smoothedAmount_;
    const double l = xL * applied * smoothedMakeup_;
    const double r = xR * applied * smoothedMakeup_;

    const double c = smoothedCeiling_;
    MasteringLookaheadLane& lane = lanes_[currentLane_];
    const MasteringLookaheadLane::Frame frame = lane.process(l, r, smoothedClipper_, c);
    double lookaheadPeak = frame.peak;
    double dL = frame.left;
    double dR = frame.right;
    double guardBlend = lane.mode() != 0 ? 1.0 : 0.0;
    int window = lane.windowLength();
    bool guardWanted = lane.mode() != 0;

    if (crossfadeLength_ > 0) {
      MasteringLookaheadLane& other = lanes_[1 - currentLane_];
      const MasteringLookaheadLane::Frame next = other.process(l, r, smoothedClipper_, c);
      // The guard already runs while the new lane fills, so it has signal history before its share
      // rises above 0.
      guardWanted = guardWanted || other.mode() != 0;
      if (waitCounter_ > 0) {
        --waitCounter_;
      } else {
        // During the fade the limiter uses the higher peak and the longer window, so it covers
        // both lanes.
        lookaheadPeak = std::max(lookaheadPeak, next.peak);
        window = std::max(window, other.windowLength());
        // Runs from 0 to exactly 1 at the last position, so the lane swap below makes no jump.
        const double q = static_cast<double>(crossfadePosition_) / (crossfadeLength_ - 1);
        dL += (next.left - dL) * q;
        dR += (next.right - dR) * q;
        guardBlend += ((other.mode() != 0 ? 1.0 : 0.0) - guardBlend) * q;
        if (crossfadePosition_ + 1 >= crossfadeLength_) {
          currentLane_ = 1 - currentLane_;
          crossfadeLength_ = 0;
          crossfadePosition_ = 0;
        } else {
          ++crossfadePosition_;
        }
      }
    }

    if (window != windowLength_) {
      windowLength_ = window;
      windowCounter_ = 0;
      runningPeak_ = 0.0;
      heldPeak_ = 0.0;
      // After one full window the remaining gap is exp(-6), about 0.25 percent. Without a window,
      // the step of 1 avoids dividing by zero.
      windowAttackStep_ = window > 0 ? 1.0 - std::exp(-6.0 / window) : 1.0;
    }

    // Limiter: the peak of the coming window pulls the gain down before it arrives; the
    // instant gain catches whatever still exceeds the ceiling.
    const double delayedPeak = std::max(std::fabs(dL), std::fabs(dR));
    const double instant = delayedPeak > c ? c / delayedPeak : 1.0;
    if (windowLength_ > 0) {
      // Two stretches of window + 1 samples approximate a sliding maximum. With a window of 48, a
      // peak counts for at least 50 samples and at most 98, so the gain isn't released before the
      // delayed peak arrives.
      runningPeak_ = std::max(runningPeak_, lookaheadPeak);
      const double windowPeak = std::max(runningPeak_, heldPeak_);
      if (++windowCounter_ >= windowLength_ + 1) {
        windowCounter_ = 0;
        heldPeak_ = runningPeak_;
        runningPeak_ = 0.0;
      }
      const double limTarget = windowPeak > c ? c / windowPeak : 1.0;
      limiterGain_ += (limTarget - limiterGain_) *
                      (limTarget < limiterGain_ ? windowAttackStep_ : limiterReleaseStep);
    } else {
      // Without lookahead the gain only recovers here; the instant gain below is what lowers it.
      limiterGain_ += (1.0 - limiterGain_) * limiterReleaseStep;
    }
    // The minimum is stored back, so the release starts from the reduced gain: a peak of 2 against
    // a ceiling of 0.5 leaves 0.25.
    limiterGain_ = std::min(limiterGain_, instant);

    double oL = std::clamp(dL * limiterGain_, -c, c);
    double oR = std::clamp(dR * limiterGain_, -c, c);
    double reportedLimiterGain = limiterGain_;

    if (guardWanted) {
      if (!guardReady_) {
        // Signal history from before a pause is dropped when the guard is wanted again.
        guard_.reset();
        guardReady_ = true;
      }
      const TruePeakGuard::Output g = guard_.process(oL, oR, c, limiterReleaseStep);
      if (guardBlend > 0.0) {
        oL = std::clamp(oL + (g.left - oL) * guardBlend, -c, c);
        oR = std::clamp(oR + (g.right - oR) * guardBlend, -c, c);
        // Guard gain 0.9 at half blend multiplies the reported gain by 0.95, matching the mix that
        // is heard.
        reportedLimiterGain *= 1.0 + (g.gain - 1.0) * guardBlend;
      }
    } else {
      guardReady_ = false;
    }

    outL[n] = static_cast<float>(oL);
    outR[n] = static_cast<float>(oR);
    // The meters get the float samples just written, not the doubles before rounding.
    meters_.processFrame(outL[n], outR[n], applied, reportedLimiterGain);
  }
  meters_.publish();
}

}  // namespace tw
