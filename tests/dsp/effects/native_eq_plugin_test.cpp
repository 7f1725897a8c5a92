/*
 * Checks the EQ's stored parameter limits, its tempo setter and its sound. The response tests run
 * a sine through a new effect, fit the tone's amplitude in the last part of the output, and
 * compare the gain with the magnitude computed from DesignBand's coefficients or with a level
 * worked out from decibels. They measure late because the start of the output still holds the
 * filter's transient. The tests share no effect instance, so their order does not matter.
 */
#include "dsp/effects/native_eq_plugin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dsp/effects/native_effect_test_support.h"
#include "support/rate_block_cases.h"

namespace tw {
namespace {

using test::RateAndBlock;

TEST(NativeEqPluginTest, FrequenciesAreClampedAndLoweredToTheRate) {
  struct Case {
    int sampleRate;
    int index;
    double value;
    double stored;
  };
  // Frequencies are also capped at 0.45 of the sample rate: 44100 gives 19845 and 1000 gives 450,
  // even when the parameter's own range would allow more. The last three rows hit fixed limits
  // that do not depend on the rate.
  const Case cases[] = {
      {44100, NativeEqPlugin::kHighFreqHz, 20000.0, 19845.0},
      {1000, NativeEqPlugin::kLowFreqHz, 800.0, 450.0},
      {1000, NativeEqPlugin::kPeakFreqHz, 11000.0, 450.0},
      {1000, NativeEqPlugin::kHighFreqHz, 5000.0, 450.0},
      {44100, NativeEqPlugin::kLowFreqHz, 5.0, 20.0},
      {44100, NativeEqPlugin::kPeakQ, 0.0, 0.3},
      {44100, NativeEqPlugin::kOutputGainDb, -40.0, -18.0},
  };
  for (const Case& c : cases) {
    NativeEqPlugin eq(nullptr, c.sampleRate, 64);
    ASSERT_TRUE(eq.setNativeParameter(c.index, c.value));
    EXPECT_EQ(eq.getNativeParameter(c.index), c.stored) << c.sampleRate << " " << c.index;
  }
}

TEST(NativeEqPluginTest, TempoRefusesOnlyNonFiniteValues) {
  NativeEqPlugin eq(nullptr, 44100, 64);
  EXPECT_TRUE(eq.setTempo(0.0));
  EXPECT_EQ(eq.getTempo(), 0.0);
  EXPECT_TRUE(eq.setTempo(-10.0));
  EXPECT_FALSE(eq.setTempo(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(eq.setTempo(std::numeric_limits<double>::quiet_NaN()));
  // The two refused calls must leave the last accepted tempo in place.
  EXPECT_EQ(eq.getTempo(), -10.0);
}

TEST(NativeEqPluginTest, FlatSettingsPassTheInputExactly) {
  NativeEqPlugin eq(nullptr, 44100, 100);
  const auto in = test::Sine(1234.0, 44100, 4410);
  // With all gains at 0 dB the samples must come back bit for bit, not just closely. The 4410
  // frames also end in a short block of 10.
  EXPECT_EQ(test::RunEffect(eq, in, 100).left, in.left);
}

class NativeEqResponseTest : public ::testing::TestWithParam<RateAndBlock> {};

TEST_P(NativeEqResponseTest, MagnitudeMatchesTheAnalyticResponse) {
  const auto [sr, block] = GetParam();
  struct Setting {
    int gainIndex;
    double gainDb;
    int freqIndex;
    double freqHz;
  };
  // Each row moves one band and leaves the others at 0 dB, so the whole response should be that
  // band's alone.
  const Setting settings[] = {
      {NativeEqPlugin::kLowGainDb, 12.0, NativeEqPlugin::kLowFreqHz, 120.0},
      {NativeEqPlugin::kPeakGainDb, 18.0, NativeEqPlugin::kPeakFreqHz, 1100.0},
      {NativeEqPlugin::kPeakGainDb, -9.0, NativeEqPlugin::kPeakFreqHz, 3000.0},
      {NativeEqPlugin::kHighGainDb, -9.0, NativeEqPlugin::kHighFreqHz, 7000.0},
  };
  for (const Setting& s : settings) {
    for (const double frequency : {60.0, 120.0, 1100.0, 3000.0, 7000.0, 15000.0}) {
      // A new effect for each tone keeps the ringing of the previous one out of the measurement.
      NativeEqPlugin eq(nullptr, sr, block);
      eq.setNativeParameter(s.freqIndex, s.freqHz);
      eq.setNativeParameter(s.gainIndex, s.gainDb);
      const std::size_t frames = static_cast<std::size_t>(sr) / 2;
      const auto out = test::RunEffect(eq, test::Sine(frequency, sr, frames), 512);
      // The fit uses the last quarter of a half-second run, and dividing by 0.25, the default
      // amplitude of Sine, turns it into a gain.
      const double measured = test::ToneAmplitude(out.left, frequency, sr, frames / 4) / 0.25;
      const int band = s.gainIndex == NativeEqPlugin::kLowGainDb ? 0
                       : s.gainIndex == NativeEqPlugin::kPeakGainDb ? 1 : 2;
      // The Q of 1.0 matches the effect's default, which this test does not change.
      const BiquadCoefficients c = NativeEqPlugin::DesignBand(band, s.freqHz, s.gainDb, 1.0, sr);
      const double b[3] = {c.b0, c.b1, c.b2};
      // The coefficients are already divided by a0, so it is 1 here.
      const double a[3] = {1.0, c.a1, c.a2};
      EXPECT_NEAR(20 * std::log10(measured), 20 * std::log10(test::BiquadMagnitude(b, a, frequency, sr)),
                  0.05)
          << "band " << band << " at " << frequency << " Hz";
    }
  }
}

TEST_P(NativeEqResponseTest, PeakBoostAndOutputGainLevels) {
  const auto [sr, block] = GetParam();
  NativeEqPlugin boost(nullptr, sr, block);
  boost.setNativeParameter(NativeEqPlugin::kPeakGainDb, 18.0);
  const std::size_t frames = static_cast<std::size_t>(sr) / 2;
  // The low input level keeps the boosted tone near 0.08; at 0.25 it would peak at about 1.99. 18
  // dB is a factor of 10^(18/20), or 7.94.
  auto out = test::RunEffect(boost, test::Sine(1100.0, sr, frames, 0.01), block);
  EXPECT_NEAR(test::ToneAmplitude(out.left, 1100.0, sr, frames / 4) / 0.01, 7.94, 0.01);

  NativeEqPlugin quiet(nullptr, sr, block);
  quiet.setNativeParameter(NativeEqPlugin::kOutputGainDb, -18.0);
  out = test::RunEffect(quiet, test::Sine(500.0, sr, frames), block);
  // -18 dB is 10^(-18/20), about 0.126, and it applies evenly because the bands are flat.
  EXPECT_NEAR(test::ToneAmplitude(out.left, 500.0, sr, frames / 4) / 0.25, 0.126, 0.001);
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, NativeEqResponseTest,
                         ::testing::ValuesIn(test::kRatesAndBlocks),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

}  // namespace
}  // namespace tw
