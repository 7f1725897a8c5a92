/*
 * Computes a reverb from three feedback networks that share one set of parameters. Setters store
 * clamped values and turn some of them into line gains and filter poles; process takes a snapshot
 * of these once per block, so a change made during a block waits for the next. Per frame it glides
 * mix, width, pre-delay and size, runs the engines whose gain is above zero, and sums their
 * outputs by crossfade gain. The network state and the fade belong to the audio thread, while
 * parameters and derived values cross threads through relaxed atomics.
 */
#include "dsp/effects/reverb_core.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw {
namespace {


// Seconds, before size scaling. An engine with n lines uses the first n entries.
constexpr std::array<float, ReverbCore::kMaxLines> kLineTimes{
    0.0313f, 0.0371f, 0.0411f, 0.0437f, 0.0533f, 0.0599f, 0.0671f, 0.0719f,
    0.0797f, 0.0839f, 0.0893f, 0.0971f, 0.1039f, 0.1097f, 0.1139f, 0.1277f};

// Counts must be powers of two for the butterfly passes in runEngine_, and none may exceed
// kMaxLines.
constexpr std::array<int, ReverbCore::kEngineCount> kEngineLines{4, 8, 16};

// The sample written `stepsAgo` steps before the next write (1 = the newest), or 0 when the line
// has not been written that far back since its reset.
inline float ReadBack(const std::vector<float>& line, int writeIndex, int written, int stepsAgo) {
  // Treating unwritten slots as silence is what lets resetEngine_ leave the old samples in the
  // buffers.
  if (stepsAgo < 1 || stepsAgo > written) return 0.0f;
  int index = writeIndex - stepsAgo;
  if (index < 0) index += static_cast<int>(line.size());
  return line[static_cast<size_t>(index)];
}

// Stops decaying filter states from lingering as denormal numbers, which can be very slow to
// compute with.
inline float Flush(float v) { return std::fabs(v) < 1e-20f ? 0.0f : v; }

}  // namespace

ReverbCore::ParameterRange ReverbCore::rangeOf(int index) {
  if (index < 0 || index >= kParameterCount) return {0.0f, 0.0f, 0.0f};
  return kRanges[index];
}

float ReverbCore::lineTime(int index) {
  if (index < 0 || index >= kMaxLines) return 0.0f;
  return kLineTimes[index];
}

ReverbCore::ReverbCore(double sampleRate) : sampleRate_(sampleRate) {
  const int rate = static_cast<int>(std::max(sampleRate, 8000.0));
  rate_ = static_cast<float>(rate);
  // Must hold the longest delay: 0.1277 s at the largest size scale 1.4 is about 0.179 s, so 0.22
  // s leaves room. At 48 kHz that is 10576 slots for a delay of about 8581 samples.
  lineLength_ = std::max(64, 16 + static_cast<int>(0.22 * rate));
  // A fifth of a second covers the 180 ms maximum: 9616 slots against 8640 samples at 48 kHz.
  preDelayLength_ = rate / 5 + 16;
  for (int i = 0; i < kParameterCount; ++i) {
    params_[i].store(kRanges[i].defaultValue, std::memory_order_relaxed);
  }
  for (int e = 0; e < kEngineCount; ++e) {
    Engine& engine = engines_[e];
    engine.lineCount = kEngineLines[e];
    for (auto& line : engine.lines) line.assign(static_cast<size_t>(lineLength_), 0.0f);
    for (auto& line : engine.preDelay) line.assign(static_cast<size_t>(preDelayLength_), 0.0f);
  }
  // Starts at the 18 ms default, so the first block does not glide up from zero.
  smoothedPreDelay_ = static_cast<float>(sampleRate * 0.018);
  k10_ = static_cast<float>(1.0 / std::max(1.0, sampleRate * 0.01));
  k50_ = static_cast<float>(1.0 / std::max(1.0, sampleRate * 0.05));
  // Needs both rate_ and the stored defaults, so it comes after them.
  recomputeDerived_();
}

bool ReverbCore::setParameter(int index, double value) {
  if (index < 0 || index >= kParameterCount || !std::isfinite(value)) return false;
  double v = std::clamp(value, static_cast<double>(kRanges[index].minimum),
                        static_cast<double>(kRanges[index].maximum));
  // process truncates the selector to an int, so it must already be whole: 1.5 is stored as 2.
  if (index == kEngine) v = std::round(v);
  params_[index].store(static_cast<float>(v), std::memory_order_relaxed);
  if (index == kDecaySeconds || index == kSize || index == kDamping || index == kLowCutHz ||
      index == kHighCutHz) {
    recomputeDerived_();
  }
  return true;
}

double ReverbCore::getParameter(int index) const {
  if (index < 0 || index >= kParameterCount) return 0.0;
  return params_[index].load(std::memory_order_relaxed);
}

float ReverbCore::lineGain(int index) const {
  if (index < 0 || index >= kMaxLines) return 0.0f;
  return lineGains_[index].load(std::memory_order_relaxed);
}

void ReverbCore::recomputeDerived_() {
  const float decay = params_[kDecaySeconds].load(std::memory_order_relaxed);
  const float size = params_[kSize].load(std::memory_order_relaxed);
  const float damping = params_[kDamping].load(std::memory_order_relaxed);
  const float lowCut = params_[kLowCutHz].load(std::memory_order_relaxed);
  const float highCut = params_[kHighCutHz].load(std::memory_order_relaxed);
  const float scale = 0.55f + 0.85f * size;
  for (int i = 0; i < kMaxLines; ++i) {
    const float gain = std::min(0.9995f, std::pow(0.001f, kLineTimes[i] * scale / decay));
    lineGains_[i].store(gain, std::memory_order_relaxed);
  }
  const float twoPi = 2.0f * std::numbers::pi_v<float>;
  // Damping moves the cutoff from 14000 Hz at 0 down to 2000 Hz at 1; the default 0.4 gives 9200
  // Hz.
  dampingPole_.store(std::exp(-twoPi * ((1.0f - damping) * 12000.0f + 2000.0f) / rate_),
                     std::memory_order_relaxed);
  const float effectiveHighCut = std::min(0.45f * rate_, highCut);
  highCutPole_.store(std::exp(-twoPi * effectiveHighCut / rate_), std::memory_order_relaxed);
  // The low cut is held under the high cut so that a pass band remains: with the high cut at 1000
  // Hz, a low cut of 1500 Hz acts as 900 Hz.
  lowCutPole_.store(std::exp(-twoPi * std::min(0.9f * effectiveHighCut, lowCut) / rate_),
                    std::memory_order_relaxed);
}

// Takes constant time because the sample buffers are not cleared; zero written counts hide their
// contents from ReadBack. peakLineMagnitude scans the buffers directly and still sees the old
// samples.
void ReverbCore::resetEngine_(Engine& e) {
  e.preWriteIndex = 0;
  e.preWritten = 0;
  e.low = {};
  e.band = {};
  e.writeIndex = 0;
  e.written = 0;
  e.damping = {};
}

float ReverbCore::crossfadeProgress_() const {
  // With no fade running the progress is 1, which makes every engine's gain its target.
  if (crossfadeCounter_ < 1) return 1.0f;
  return 1.0f - static_cast<float>(crossfadeCounter_) / static_cast<float>(crossfadeLength_);
}

float ReverbCore::engineGain(int engine) const {
  if (engine < 0 || engine >= kEngineCount) return 0.0f;
  return currentGain_[engine] + (targetGain_[engine] - currentGain_[engine]) * crossfadeProgress_();
}

float ReverbCore::peakLineMagnitude() const {
  float peak = 0.0f;
  for (const Engine& e : engines_) {
    for (const auto& line : e.lines) {
      for (float v : line) peak = std::max(peak, std::fabs(v));
    }
  }
  return peak;
}

// Advances one engine by a frame: pre-delay and input filters, then line reads with damping,
// Hadamard mixing, write-back and the stereo sum. Reads come before writes, so a line's newest
// sample is one step old.
void ReverbCore::runEngine_(Engine& e, const Derived& d, float inL, float inR, float& wetL,
                            float& wetR) {
  // Pre-delay with linear interpolation; the newest input is readable at a delay of 0.
  const float maxPre = static_cast<float>(preDelayLength_ - 2);
  const float pre = std::clamp(smoothedPreDelay_, 0.0f, maxPre);
  const int g = static_cast<int>(pre);
  const float frac = pre - static_cast<float>(g);
  const float inputs[2] = {inL, inR};
  float band[2];
  for (int side = 0; side < 2; ++side) {
    const auto& line = e.preDelay[side];
    // The current input is not stored until after this loop, so a delay of 0 has to take it
    // directly.
    const float a = g == 0 ? inputs[side] : ReadBack(line, e.preWriteIndex, e.preWritten, g);
    const float b = ReadBack(line, e.preWriteIndex, e.preWritten, g + 1);
    const float delayed = a + (b - a) * frac;
    e.low[side] = Flush((1.0f - d.lowCutPole) * delayed + d.lowCutPole * e.low[side]);
    // Subtracting the low-pass state leaves the part above the low cut, which a second one-pole
    // filter then limits at the high cut.
    e.band[side] = Flush((delayed - e.low[side]) * (1.0f - d.highCutPole) + d.highCutPole * e.band[side]);
    band[side] = e.band[side];
  }
  e.preDelay[0][static_cast<size_t>(e.preWriteIndex)] = inL;
  e.preDelay[1][static_cast<size_t>(e.preWriteIndex)] = inR;
  if (++e.preWriteIndex >= preDelayLength_) e.preWriteIndex = 0;
  if (e.preWritten < preDelayLength_) ++e.preWritten;

  const int n = e.lineCount;
  const bool cubic = n == kMaxLines;
  const float sizeScale = 0.55f + 0.85f * smoothedSize_;
  // Leaves room for the cubic read's farthest tap, r + 2.
  const float maxDelay = static_cast<float>(lineLength_ - 3);
  const float rate = static_cast<float>(sampleRate_);
  std::array<float, kMaxLines> x{};
  for (int i = 0; i < n; ++i) {
    const float delay = std::min(rate * kLineTimes[i] * sizeScale, maxDelay);
    const int r = static_cast<int>(delay);
    const float q = delay - static_cast<float>(r);
    const auto& line = e.lines[i];
    const float u = ReadBack(line, e.writeIndex, e.written, r);
    const float v = ReadBack(line, e.writeIndex, e.written, r + 1);
    float w;
    if (cubic) {
      const float x0 = r == 0 ? 0.0f : ReadBack(line, e.writeIndex, e.written, r - 1);
      const float y3 = ReadBack(line, e.writeIndex, e.written, r + 2);
      // A Catmull-Rom curve through four neighbouring samples: it gives u at q = 0 and v at q = 1,
      // and x0 and y3 shape the slopes.
      w = u + 0.5f * (v - x0) * q + (x0 - 2.5f * u + 2.0f * v - 0.5f * y3) * q * q +
          (0.5f * (y3 - x0) + 1.5f * (u - v)) * q * q * q;
    } else {
      w = u + (v - u) * q;
    }
    e.damping[i] = Flush(e.damping[i] + (w - e.damping[i]) * (1.0f - d.dampingPole));
    x[i] = e.damping[i];
  }

  std::array<float, kMaxLines> y = x;
  // Multiplies by the Hadamard matrix in place, doubling the span on each pass. Sixteen lines need
  // 4 passes, or 64 additions and subtractions, instead of 256 products.
  for (int span = 1; span < n; span *= 2) {
    for (int start = 0; start < n; start += 2 * span) {
      for (int j = start; j < start + span; ++j) {
        const float a = y[j];
        const float b = y[j + span];
        y[j] = a + b;
        y[j + span] = a - b;
      }
    }
  }

  // Scaling by 1/sqrt(n) makes the matrix orthogonal, so mixing keeps the energy and the line
  // gains and damping govern the decay.
  const float invSqrtN = 1.0f / std::sqrt(static_cast<float>(n));
  for (int i = 0; i < n; ++i) {
    // Even lines are fed from the left input and odd lines from the right.
    float value = y[i] * invSqrtN * d.gains[i] + 0.12f * band[i & 1];
    value = std::isfinite(value) ? std::clamp(value, -16.0f, 16.0f) : 0.0f;
    e.lines[i][static_cast<size_t>(e.writeIndex)] = value;
  }
  if (++e.writeIndex >= lineLength_) e.writeIndex = 0;
  if (e.written < lineLength_) ++e.written;

  float sumL = 0.0f;
  float sumR = 0.0f;
  for (int i = 0; i < n; ++i) {
    // The sign patterns ++-- and +--+ are orthogonal, which makes the two sides differ even for a
    // mono input.
    switch (i & 3) {
      case 0: sumL += x[i]; sumR += x[i]; break;
      case 1: sumL += x[i]; sumR -= x[i]; break;
      case 2: sumL -= x[i]; sumR -= x[i]; break;
      default: sumL -= x[i]; sumR += x[i]; break;
    }
  }
  wetL = 0.7f * invSqrtN * sumL;
  wetR = 0.7f * invSqrtN * sumR;
}

void ReverbCore::process(const float* inL, const float* inR, float* outL, float* outR, int frames) {
  // Engine selection, once per block.
  const int wanted = std::clamp(
      static_cast<int>(params_[kEngine].load(std::memory_order_relaxed)), 0, kEngineCount - 1);
  if (wanted != currentEngine_) {
    // Freezes the gains as they stand, so a switch during a running fade continues from the
    // present levels instead of jumping.
    const float p = crossfadeProgress_();
    for (int e = 0; e < kEngineCount; ++e) {
      currentGain_[e] = currentGain_[e] + (targetGain_[e] - currentGain_[e]) * p;
    }
    // An engine that is still audible keeps its state; clearing it would cut off its tail with a
    // click.
    if (currentGain_[wanted] <= 0.0f && targetGain_[wanted] <= 0.0f) resetEngine_(engines_[wanted]);
    currentEngine_ = wanted;
    targetGain_ = {0.0f, 0.0f, 0.0f};
    targetGain_[wanted] = 1.0f;
    const float decay =
        std::clamp(params_[kDecaySeconds].load(std::memory_order_relaxed), 0.2f, 30.0f);
    crossfadeLength_ = std::max(1, static_cast<int>(static_cast<float>(sampleRate_) * decay));
    crossfadeCounter_ = crossfadeLength_;
  }

  const float mix = params_[kMix].load(std::memory_order_relaxed);
  const float width = params_[kWidth].load(std::memory_order_relaxed);
  const float size = params_[kSize].load(std::memory_order_relaxed);
  const float preTarget = static_cast<float>(
      sampleRate_ * params_[kPreDelayMs].load(std::memory_order_relaxed) * 0.001);
  // Limits the size glide, and with it the pitch shift from moving taps: a full sweep from 0 to 1
  // takes at least about 0.54 s at any sample rate.
  const float sizeStepLimit = static_cast<float>(0.2 / (sampleRate_ * 0.108545005));
  Derived d;
  for (int i = 0; i < kMaxLines; ++i) d.gains[i] = lineGains_[i].load(std::memory_order_relaxed);
  d.dampingPole = dampingPole_.load(std::memory_order_relaxed);
  d.highCutPole = highCutPole_.load(std::memory_order_relaxed);
  d.lowCutPole = lowCutPole_.load(std::memory_order_relaxed);

  for (int n = 0; n < frames; ++n) {
    smoothedMix_ += (mix - smoothedMix_) * k10_;
    smoothedWidth_ += (width - smoothedWidth_) * k10_;
    // At most half a sample of movement per frame bounds the pitch bend while the pre-delay
    // changes.
    smoothedPreDelay_ += std::clamp((preTarget - smoothedPreDelay_) * k10_, -0.5f, 0.5f);
    smoothedSize_ += std::clamp((size - smoothedSize_) * k50_, -sizeStepLimit, sizeStepLimit);

    float xL = inL[n];
    float xR = inR[n];
    if (!std::isfinite(xL)) xL = 0.0f;
    if (!std::isfinite(xR)) xR = 0.0f;

    const float p = crossfadeProgress_();
    float wetL = 0.0f;
    float wetR = 0.0f;
    for (int e = 0; e < kEngineCount; ++e) {
      const float gain = currentGain_[e] + (targetGain_[e] - currentGain_[e]) * p;
      // A silent engine costs nothing, and its state stands still until it is selected again and
      // reset.
      if (gain <= 0.0f) continue;
      float engineL = 0.0f;
      float engineR = 0.0f;
      if (e == currentEngine_) {
        runEngine_(engines_[e], d, xL, xR, engineL, engineR);
      } else {
        runEngine_(engines_[e], d, 0.0f, 0.0f, engineL, engineR);
      }
      wetL += gain * engineL;
      wetR += gain * engineR;
    }
    // Counts down after the gains were used, and settles them on the targets when the fade ends,
    // ready as the starting point of the next one.
    if (crossfadeCounter_ > 0 && --crossfadeCounter_ == 0) currentGain_ = targetGain_;

    // Width scales the difference between the sides: 0 gives mono, 1 leaves the wet signal as it
    // is, 2 doubles the difference.
    const float side = (wetL - wetR) * 0.5f * smoothedWidth_;
    const float mid = (wetL + wetR) * 0.5f;
    outL[n] = (mid + side) * smoothedMix_ + (1.0f - smoothedMix_) * xL;
    outR[n] = (mid - side) * smoothedMix_ + (1.0f - smoothedMix_) * xR;
  }
}

}  // namespace tw
