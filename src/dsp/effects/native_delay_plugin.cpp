/*
 * Keeps two circular lines and reads each one at a fractional distance behind a shared write
 * index. Parameter writers convert the times when sync flips and publish the filter coefficients
 * through atomics, which processBlock_ loads once per block. Within a sample both taps are read
 * before input plus filtered feedback is written, and the index advances last, once for both
 * lines. A changed delay time fades from the old tap to the new one, and a further change waits
 * until that fade is over.
 */
#include "dsp/effects/native_delay_plugin.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw {
namespace {

std::atomic<uint64_t> gDelaySerials{1};

// The time rows span both units, note index and milliseconds; applyParameter_ narrows them by the
// sync flag. Sync must stay ahead of the times, because LoadChunk applies rows in index order and
// the times are clamped in the unit that the flag selects.
constexpr NativeParamSpec kDelayParams[] = {
    {"mode", 0.0, 2.0, 0.0, NativeParamKind::Float, NativeParamRounding::NearestAway},
    {"sync", 0.0, 1.0, 1.0, NativeParamKind::Float, NativeParamRounding::NearestAway},
    {"leftTime", 0.0, 9000.0, 6.0, NativeParamKind::Float, NativeParamRounding::NearestAway},
    {"rightTime", 0.0, 9000.0, 6.0, NativeParamKind::Float, NativeParamRounding::NearestAway},
    {"feedback", 0.0, 0.95, 0.4, NativeParamKind::Float, NativeParamRounding::None},
    {"mix", 0.0, 1.0, 0.3, NativeParamKind::Float, NativeParamRounding::None},
    {"width", 0.0, 2.0, 1.0, NativeParamKind::Float, NativeParamRounding::None},
    {"lowCut", 20.0, 4000.0, 80.0, NativeParamKind::Float, NativeParamRounding::None},
    {"highCut", 300.0, 20000.0, 14000.0, NativeParamKind::Float, NativeParamRounding::None},
};

constexpr NativeEffectDescriptor kDelayDescriptor = {
    "native:delay", "Delay", "TW_NATIVE_DELAY_V1", nullptr, false, 9, kDelayParams};

constexpr int kNoteCount = 18;

}  // namespace

const NativeEffectDescriptor& NativeDelayPlugin::Descriptor() { return kDelayDescriptor; }

// lineLength_ is computed from delaySampleRate_, so that member must stay declared first. The
// longest time is 9000 ms in either unit (a synced 240000 / 40 * 1.5 gives the same), which fits
// the ten-second lines.
NativeDelayPlugin::NativeDelayPlugin(PluginFactory* ownerHolder, int rateHz, int frames)
    : NativeEffect(ownerHolder, rateHz, frames, kDelayDescriptor,
                   DrawNativeEffectSerial(gDelaySerials)),
      delaySampleRate_(std::max(static_cast<float>(rateHz), 8000.0f)),
      lineLength_(static_cast<std::size_t>(std::ceil(10.0 * delaySampleRate_)) + 4) {
  for (auto& line : lines_) line.assign(lineLength_, 0.0f);
  recomputeFeedbackFilter_();
}

bool NativeDelayPlugin::setTempo(double bpm) {
  if (!std::isfinite(bpm) || bpm <= 0.0) return false;
  // The lower limit of 40 matches the floor in delaySamples and bounds the longest synced note.
  ownTempo_.store(static_cast<float>(std::clamp(bpm, 40.0, 400.0)), std::memory_order_release);
  return true;
}

double NativeDelayPlugin::getTempo() { return ownTempo_.load(std::memory_order_acquire); }

float NativeDelayPlugin::delaySamples(double value, bool synced, float tempoBpm) const {
  float ms;
  if (synced) {
    const int n = std::clamp(static_cast<int>(std::round(value)), 0, kNoteCount - 1);
    static constexpr float kFactors[3] = {1.0f, 1.5f, 0.6666667f};
    // n / 3 halves the whole note step by step, and n % 3 picks straight, dotted or triplet. At
    // 120 bpm a whole note is 2000 ms, so index 6 gives 500 ms, index 7 gives 750 ms and index 8
    // about 333 ms.
    ms = std::ldexp(1.0f, -(n / 3)) * 240000.0f / std::max(tempoBpm, 40.0f) * kFactors[n % 3];
  } else {
    ms = static_cast<float>(value);
  }
  const float samples = ms * delaySampleRate_ * 0.001f;
  // At least one sample keeps the tap behind the slot about to be written; the upper limit keeps
  // it from wrapping round to that slot from the other side.
  return std::clamp(samples, 1.0f, static_cast<float>(lineLength_ - 3));
}

void NativeDelayPlugin::applyParameter_(int index, double value) {
  double v = NativeEffect::clampParameter_(index, value);
  if (index == kLeftTime || index == kRightTime) {
    // The stored flag decides the unit, so a time of 40 becomes note 17 when synced but stays 40
    // ms when free.
    const bool synced = param(kSync) > 0.5;
    v = synced ? std::clamp(v, 0.0, 17.0) : std::clamp(v, 1.0, 9000.0);
    v = std::round(v);
  }
  if (index == kSync) {
    const int newSync = static_cast<int>(v);
    // The flag still holds the old unit here, which is needed to measure the present times before
    // they are converted.
    const int oldSync = static_cast<int>(param(kSync));
    if (newSync != oldSync) {
      const float tempoNow = ownTempo_.load(std::memory_order_acquire);
      for (int timeIndex : {kLeftTime, kRightTime}) {
        const float length = delaySamples(param(timeIndex), oldSync > 0, tempoNow);
        double converted;
        if (newSync > 0) {
          // Picks the note nearest in length, and a tie keeps the lower index. At 120 bpm, 700 ms
          // becomes index 5 (about 667 ms) rather than index 7 (750 ms).
          int best = 6;
          double bestDistance = 1e30;
          for (int n = 0; n < kNoteCount; ++n) {
            const double distance = std::fabs(delaySamples(n, true, tempoNow) - length);
            if (distance < bestDistance) {
              bestDistance = distance;
              best = n;
            }
          }
          converted = best;
        } else {
          // A one-sample length would round to 0 ms; keep the time within its range.
          converted = std::clamp(std::round(length * 1000.0 / delaySampleRate_), 1.0, 9000.0);
        }
        // Stored directly, because applyParameter_ would clamp by the old flag: on leaving sync,
        // 500 ms would be cut to 17.
        storeParam_(timeIndex, converted);
      }
    }
  }
  // The sync flag is stored after the converted times, so a block never pairs a new flag with
  // old times.
  storeParam_(index, v);
  if (index == kLowCutHz || index == kHighCutHz) recomputeFeedbackFilter_();
}

// Each coefficient is 1 - exp(-2 pi f / rate), the per-sample step of a one-pole filter; 80 Hz at
// 48000 Hz gives about 0.0104. The limit matters at low rates: at 8000 Hz a high cut of 14000 is
// held at 3600.
void NativeDelayPlugin::recomputeFeedbackFilter_() {
  const float twoPi = 2.0f * std::numbers::pi_v<float>;
  const float limit = 0.45f * delaySampleRate_;
  const float low = std::min(limit, static_cast<float>(param(kLowCutHz)));
  const float high = std::min(limit, static_cast<float>(param(kHighCutHz)));
  lowCutCoefficient_.store(1.0f - std::exp(-twoPi * low / delaySampleRate_),
                           std::memory_order_release);
  highCutCoefficient_.store(1.0f - std::exp(-twoPi * high / delaySampleRate_),
                            std::memory_order_release);
}

float NativeDelayPlugin::readTap_(const std::vector<float>& line, float delay) const {
  const double length = static_cast<double>(lineLength_);
  // Adding the length first keeps the position from going negative. With write index 2, length 10
  // and delay 3.5 the position is 8.5, halfway between slots 8 and 9.
  double position = static_cast<double>(writeIndex_) + length - static_cast<double>(delay);
  if (position >= length) position -= length;
  const std::size_t i = static_cast<std::size_t>(position);
  const float f = static_cast<float>(position - static_cast<double>(i));
  // The neighbour of the last slot is slot 0.
  const std::size_t next = i + 1 >= lineLength_ ? 0 : i + 1;
  return line[i] + (line[next] - line[i]) * f;
}

// Scans what the lines hold now, so a peak that has since been overwritten no longer counts.
float NativeDelayPlugin::maxLineMagnitude() const {
  float m = 0.0f;
  for (const auto& line : lines_) {
    for (float s : line) m = std::max(m, std::fabs(s));
  }
  return m;
}

void NativeDelayPlugin::processBlock_(const float* inL, const float* inR, float* outL,
                                      float* outR, int frames) {
  const int mode = static_cast<int>(param(kMode));
  const bool synced = param(kSync) > 0.5;
  const float tempoNow = ownTempo_.load(std::memory_order_acquire);
  float targets[2];
  targets[0] = delaySamples(param(kLeftTime), synced, tempoNow);
  // Linked mode uses the left time for both sides and leaves the stored right time as it was,
  // ready for the other modes.
  targets[1] = mode == 0 ? targets[0] : delaySamples(param(kRightTime), synced, tempoNow);
  for (int s = 0; s < 2; ++s) {
    Side& side = sides_[s];
    // The first block takes its target at once, since there is no earlier tap to fade from.
    if (!side.initialised) {
      side.current = side.previous = targets[s];
      side.initialised = true;
    }
    // Starting a new fade during a running one would make the tap jump, so a change waits for a
    // later block with the counter at 0. Differences up to a quarter sample are ignored.
    if (side.counter == 0 && std::fabs(targets[s] - side.current) > 0.25f) {
      side.previous = side.current;
      side.current = targets[s];
      side.counter = kCrossfadeSamples;
    }
  }
  const float feedback = static_cast<float>(param(kFeedback));
  const float mix = static_cast<float>(param(kMix));
  const float width = static_cast<float>(param(kWidth));
  const float lowCut = lowCutCoefficient_.load(std::memory_order_acquire);
  const float highCut = highCutCoefficient_.load(std::memory_order_acquire);
  const float pingPongTarget = mode == 1 ? 1.0f : 0.0f;
  const float step = std::min(1.0f, 1.0f / (delaySampleRate_ * 0.012f));

  for (int n = 0; n < frames; ++n) {
    mixSmoothed_ += (mix - mixSmoothed_) * step;
    feedbackSmoothed_ += (feedback - feedbackSmoothed_) * step;
    widthSmoothed_ += (width - widthSmoothed_) * step;
    lowCutSmoothed_ += (lowCut - lowCutSmoothed_) * step;
    highCutSmoothed_ += (highCut - highCutSmoothed_) * step;
    pingPongSmoothed_ += (pingPongTarget - pingPongSmoothed_) * step;

    const float x[2] = {inL[n], inR[n]};
    float taps[2];
    for (int s = 0; s < 2; ++s) {
      Side& side = sides_[s];
      float tap = readTap_(lines_[s], side.current);
      if (side.counter > 0) {
        const float old = readTap_(lines_[s], side.previous);
        // The weight starts at 0 with the counter at 2048 and ends at 2047/2048, so the next
        // sample can use the new tap alone without a step.
        const float w = 1.0f - static_cast<float>(side.counter) / kCrossfadeSamples;
        tap = old * (1.0f - w) + w * tap;
        --side.counter;
      }
      taps[s] = tap;
    }
    const float pp = pingPongSmoothed_;
    // At pp 1 each line is fed by the other side's tap, and at 0 by its own. The values between
    // occur while the mode change glides, which avoids a click.
    const float feedIn[2] = {(1.0f - pp) * taps[0] + pp * taps[1],
                             pp * taps[0] + (1.0f - pp) * taps[1]};
    for (int s = 0; s < 2; ++s) {
      Side& side = sides_[s];
      // side.low follows the content below the low cut; subtracting it leaves the highs, which
      // side.band then smooths at the high cut.
      side.low += (feedIn[s] - side.low) * lowCutSmoothed_;
      side.band += ((feedIn[s] - side.low) - side.band) * highCutSmoothed_;
      if (std::fabs(side.low) < 1e-20f) side.low = 0.0f;
      if (std::fabs(side.band) < 1e-20f) side.band = 0.0f;
      float value = side.band * feedbackSmoothed_ + x[s];
      // The limit bounds what can build up in the loop, and a non-finite value is dropped here
      // because it would otherwise circulate through the feedback.
      value = std::isfinite(value) ? std::clamp(value, -4.0f, 4.0f) : 0.0f;
      lines_[s][writeIndex_] = value;
    }
    // Width scales only the difference between the taps: 0 makes the wet signal mono and 1 leaves
    // the taps as they are. With taps 0.5 and 0.1 a width of 2 gives 0.7 and -0.1.
    const float side = (taps[0] - taps[1]) * 0.5f * widthSmoothed_;
    const float mid = (taps[0] + taps[1]) * 0.5f;
    outL[n] = (mid + side) * mixSmoothed_ + (1.0f - mixSmoothed_) * x[0];
    outR[n] = (mid - side) * mixSmoothed_ + (1.0f - mixSmoothed_) * x[1];
    if (++writeIndex_ >= lineLength_) writeIndex_ = 0;
  }
}

}  // namespace tw
