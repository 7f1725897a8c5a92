/*
 * Feeds synthetic signals through a PhaseVocoder and checks the audio, counters and gains that
 * come out. setRates fixes the ratios, process tops up the ring to the number of frames asked for,
 * and readFrame drains it one output frame at a time. Tests that need long output use RunVocoder,
 * which interleaves those two calls and drops the priming frames, so at unit rates its result
 * lines up with the input by index.
 */
#include "dsp/warp/phase_vocoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace tw::warp {
namespace {

TEST(PhaseVocoderTest, RatesAreClampedAndDefaulted) {
  PhaseVocoder pv;
  struct Case {
    double time, srr, pitch;
    double wantTime, wantSrr, wantPitch;
    int64_t priming;
  };
  // Positive finite values are clamped, while zero, negative and non-finite ones become 1. Priming
  // is 2048 divided by the clamped pitch: 8.0 becomes 4, giving 512, and 0.1 becomes 0.25, giving
  // 8192. Time and sample rate ratios leave it alone, as the last row shows.
  const Case cases[] = {
      {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 2048},
      {100.0, 1.0, 8.0, 64.0, 1.0, 4.0, 512},
      {1.0, 0.0, 2.0, 1.0, 1.0, 2.0, 1024},
      {-3.0, NAN, 0.1, 1.0, 1.0, 0.25, 8192},
      {1e-6, 1000.0, INFINITY, 1.0 / 512.0, 64.0, 1.0, 2048},
  };
  for (const Case& c : cases) {
    pv.setRates(c.time, c.srr, c.pitch);
    EXPECT_DOUBLE_EQ(pv.timeRate(), c.wantTime);
    EXPECT_DOUBLE_EQ(pv.sampleRateRatio(), c.wantSrr);
    EXPECT_DOUBLE_EQ(pv.pitchRatio(), c.wantPitch);
    EXPECT_EQ(pv.primingFrames(), c.priming);
  }
}

TEST(PhaseVocoderTest, WindowBlendGrowsAwayFromNaturalSpeed) {
  PhaseVocoder pv;
  pv.setRates(1.0, 1.0, 1.0);
  EXPECT_FLOAT_EQ(pv.windowBlend(), 0.0f);
  pv.setRates(std::pow(2.0, 0.4 / 12.0), 1.0, 1.0);  // within half a semitone
  EXPECT_FLOAT_EQ(pv.windowBlend(), 0.0f);
  pv.setRates(std::pow(2.0, 3.0 / 12.0), 1.0, 1.0);  // beyond two semitones
  EXPECT_FLOAT_EQ(pv.windowBlend(), 1.0f);
  pv.windowBlendEnabled = false;
  // The rates are set again after the flag changes, so the blend read next comes from a setRates
  // call that saw the flag off.
  pv.setRates(std::pow(2.0, 3.0 / 12.0), 1.0, 1.0);
  EXPECT_FLOAT_EQ(pv.windowBlend(), 0.0f);
}

TEST(PhaseVocoderTest, AnEmptyRangeEndsAtOnce) {
  std::vector<float> input(1000, 0.5f);
  // An empty range, a reversed one and one whose start is not a number must all end the stream.
  const double ranges[][2] = {{500.0, 500.0}, {700.0, 300.0}, {NAN, 10.0}};
  for (const auto& range : ranges) {
    PhaseVocoder pv;
    pv.process(input.data(), 1000, 1, range[0], range[1], 8);
    EXPECT_TRUE(pv.ended()) << range[0] << ' ' << range[1];
    // Starting from 1 shows that a failed read still writes silence to both channels.
    float l = 1.0f;
    float r = 1.0f;
    EXPECT_FALSE(pv.readFrame(l, r));
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
  }
  PhaseVocoder clamped;  // start clamped to the last frame, end to the input's end
  clamped.process(input.data(), 1000, 1, 2000.0, 3000.0, 8);
  EXPECT_FALSE(clamped.ended());
  EXPECT_GE(clamped.ringCount(), 8);
}

// Runs a vocoder over `input` (mono) from `start`, discarding the priming frames.
std::vector<float> RunVocoder(PhaseVocoder& pv, const std::vector<float>& input, double start,
                       int64_t count) {
  // At unit rates, start 5000 resets to 2952, and after 2048 priming frames the first one kept
  // lines up with input[5000].
  pv.reset(start - 2048.0 * pv.sampleRateRatio());
  std::vector<float> out;
  float l = 0.0f;
  float r = 0.0f;
  const int64_t frames = static_cast<int64_t>(input.size());
  for (int64_t i = 0; i < pv.primingFrames() + count; ++i) {
    if (pv.ringCount() < 8) pv.process(input.data(), frames, 1, 0.0, static_cast<double>(frames), 8);
    // A stream that ends early gives fewer than count frames, so callers check the size before
    // they rely on indices.
    if (!pv.readFrame(l, r)) break;
    if (i >= pv.primingFrames()) out.push_back(l);
  }
  return out;
}

TEST(PhaseVocoderTest, UnitRatesReproduceTheInputAfterPriming) {
  std::vector<float> input(30000);
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 441.0 * i / 44100.0));
  }
  PhaseVocoder pv;
  pv.setRates(1.0, 1.0, 1.0);
  const auto out = RunVocoder(pv, input, 5000.0, 8000);
  ASSERT_EQ(out.size(), 8000u);
  double err = 0.0;
  for (size_t i = 0; i < out.size(); ++i) err = std::max(err, static_cast<double>(std::fabs(out[i] - input[5000 + i])));
  EXPECT_LT(err, 2e-3);
  EXPECT_FLOAT_EQ(pv.minimumLimiterGain(), 1.0f);
}

TEST(PhaseVocoderTest, EndsAfterTheInputIsExhausted) {
  std::vector<float> input(4000, 0.25f);
  PhaseVocoder pv;
  // The count is only a ceiling here: the loop has to stop because readFrame fails, not because it
  // ran out of turns.
  const auto out = RunVocoder(pv, input, 0.0, 100000);
  EXPECT_TRUE(pv.ended());
  EXPECT_LT(out.size(), 100000u);
  EXPECT_GT(out.size(), 4000u);  // eight hops past the end are still synthesised
}

TEST(PhaseVocoderTest, PitchRatioTwoConsumesTwoRingFramesPerRead) {
  std::vector<float> input(40000, 0.0f);
  PhaseVocoder pv;
  pv.setRates(1.0, 1.0, 2.0);
  pv.reset(0.0);
  pv.process(input.data(), 40000, 1, 0.0, 40000.0, 64);
  const int64_t before = pv.ringCount();
  float l = 0.0f;
  float r = 0.0f;
  ASSERT_TRUE(pv.readFrame(l, r));
  EXPECT_EQ(pv.ringCount(), before - 2);
}

TEST(PhaseVocoderTest, LimiterCatchesOvershootsAndRecoversAfterwards) {
  // Loud noise: resynthesis with new phases raises frame peaks above 1.1 times the input's,
  // which the limiter scales down; in the silence after it the gain returns to 1.
  std::vector<float> input(80000, 0.0f);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.99f, 0.99f);
  for (size_t i = 20000; i < 50000; ++i) input[i] = noise(rng);
  PhaseVocoder pv;
  // Set before any processing, so the noise onset at frame 20000 is not handled as a transient in
  // this run.
  pv.transientDetection = false;
  pv.setRates(1.25, 1.0, 1.0);
  // At time rate 1.25, 48000 output frames cover about 60000 source frames, from near 10000 to
  // near 70000. That passes the end of the noise at 50000 and leaves the gain a long silence to
  // recover in.
  const auto out = RunVocoder(pv, input, 10000.0, 48000);
  ASSERT_EQ(out.size(), 48000u);
  EXPECT_LT(pv.minimumLimiterGain(), 0.9f);
  EXPECT_GT(pv.limitedFrames(), 10);
  EXPECT_GT(pv.limiterGain(), 0.999f);
  for (float v : out) ASSERT_LT(std::fabs(v), 1.5f);
}

TEST(PhaseVocoderTest, ADrumHitAfterASteadyToneIsATransient) {
  std::vector<float> input(60000);
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / 44100.0));
  }
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
  for (size_t i = 30000; i < 30400; ++i) input[i] += noise(rng);
  PhaseVocoder pv;
  pv.setRates(1.0, 1.0, 1.0);
  // The kept output ends near source frame 28000, so the hit at 30000 is counted from audio
  // analysed ahead of the output.
  RunVocoder(pv, input, 20000.0, 8000);
  EXPECT_GE(pv.transientCount(), 1);

  PhaseVocoder steady;
  std::vector<float> tone(input);
  // Only the 400 frames of the hit are rewritten with the plain tone, so a count of zero here ties
  // the transient above to the hit alone.
  for (size_t i = 30000; i < 30400; ++i) {
    tone[i] = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / 44100.0));
  }
  steady.setRates(1.0, 1.0, 1.0);
  RunVocoder(steady, tone, 20000.0, 8000);
  EXPECT_EQ(steady.transientCount(), 0);
}

}  // namespace
}  // namespace tw::warp
