// The compressor and the gain stage.
#include "dsp/effects/native_compressor_plugin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/effects/native_gain_plugin.h"
#include "dsp/effects/native_effect_test_support.h"

namespace tw {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The curve is a static function, so it is checked without audio. Above the knee the reduction is
// over * (1 - 1/ratio); within half a knee of the threshold it is slope * (over + knee/2)^2 / (2 *
// knee). At 0 dB over with a 6 dB knee that gives 2/3 * 9/12 = 0.5 dB. At 3 dB over it gives 2/3 *
// 36/12 = 2 dB, which equals the straight line, so the two pieces join without a step.
TEST(NativeCompressorPluginTest, GainComputerAcrossTheKnee) {
  struct Case {
    double over, knee, ratio, reduction;
  };
  const double slope3 = 1.0 - 1.0 / 3.0;
  const Case cases[] = {
      {6.0, 0.0, 3.0, 4.0},                 // hard knee: 6 dB over at 3:1
      {0.0, 6.0, 3.0, slope3 * 9.0 / 12.0}, // at the threshold, inside a 6 dB knee
      {-3.0, 6.0, 3.0, 0.0},                // the knee's lower edge
      {3.0, 6.0, 3.0, slope3 * 3.0},        // the knee's upper edge meets the straight line
      {-10.0, 6.0, 3.0, 0.0},
      {20.0, 6.0, 1.0, 0.0},                // ratio 1 never reduces
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(NativeCompressorPlugin::GainReductionDb(c.over, c.knee, c.ratio), c.reduction, 1e-12)
        << c.over << " " << c.knee << " " << c.ratio;
  }
}

TEST(NativeCompressorPluginTest, RatioOneLeavesTheSignalUnchanged) {
  NativeCompressorPlugin c(nullptr, 44100, 256);
  c.setNativeParameter(NativeCompressorPlugin::kRatio, 1.0);
  const auto in = test::Sine(440.0, 44100, 44100, 0.9);
  const auto out = test::RunEffect(c, test::Sine(440.0, 44100, 44100, 0.9), 256);
  // The comparison starts half a second in, which leaves out any settling towards the new ratio.
  for (std::size_t i = 22050; i < in.left.size(); ++i) ASSERT_NEAR(out.left[i], in.left[i], 1e-6);
}

TEST(NativeCompressorPluginTest, SteadyLevelsSettleAtTheComputedReduction) {
  struct Case {
    double knee;
    double levelOverDb;
    double reductionDb;
  };
  const double slope3 = 1.0 - 1.0 / 3.0;
  // Only the knee is set here, so the expected figures rest on the defaults of a -18 dB threshold
  // and a 3:1 ratio; changing either default breaks this test.
  for (const Case k : {Case{0.0, 6.0, 4.0}, Case{6.0, 0.0, slope3 * 0.75}}) {
    for (const int block : {512, 257}) {
      NativeCompressorPlugin c(nullptr, 48000, block);
      c.setNativeParameter(NativeCompressorPlugin::kKneeDb, k.knee);
      const double level = std::pow(10.0, (-18.0 + k.levelOverDb) / 20.0);
      const auto out = test::RunEffect(c, test::Constant(static_cast<float>(level), 48000), block);
      // The last sample of one second is read so that the gain has settled. In the first case -12
      // dB in, about 0.251, must come out 4 dB lower, near 0.158.
      EXPECT_NEAR(20.0 * std::log10(out.left.back() / level), -k.reductionDb, 0.01) << k.knee;
    }
  }
}

TEST(NativeCompressorPluginTest, SilenceDecaysToAnExactlyZeroEnvelope) {
  NativeCompressorPlugin c(nullptr, 44100, 512);
  test::RunEffect(c, test::Constant(0.5f, 4410), 512);
  EXPECT_GT(c.envelope(), 0.0);
  const auto out = test::RunEffect(c, test::Constant(0.0f, 44100 * 10), 512);
  // Equality is deliberate: a tolerance would let a tiny leftover of the decay pass.
  EXPECT_EQ(c.envelope(), 0.0);
  EXPECT_EQ(out.left.back(), 0.0f);
}

TEST(NativeCompressorPluginTest, OutputIsClampedAndNonFiniteInputIsSilence) {
  NativeCompressorPlugin c(nullptr, 44100, 64);
  // Ratio 1 asks for no reduction, so the 32.0 expected below is the output limit acting on 100.0,
  // not compression.
  c.setNativeParameter(NativeCompressorPlugin::kRatio, 1.0);
  test::StereoSignal in = test::Constant(100.0f, 64);
  in.left[10] = static_cast<float>(kNaN);
  in.right[11] = static_cast<float>(kInf);
  const auto out = test::RunEffect(c, in, 64);
  EXPECT_EQ(out.left[0], 32.0f);
  EXPECT_EQ(out.left[10], 0.0f);
  EXPECT_EQ(out.right[11], 0.0f);
  EXPECT_EQ(out.left[12], 32.0f);
  // A bad sample must not enter the envelope, because a NaN there would carry over into later
  // values.
  EXPECT_TRUE(std::isfinite(c.envelope()));
}

TEST(NativeCompressorPluginTest, TempoRefusesNonPositiveAndNonFinite) {
  NativeCompressorPlugin c(nullptr, 44100, 64);
  NativeGainPlugin g(nullptr, 44100, 64);
  for (IPlugin* p : {static_cast<IPlugin*>(&c), static_cast<IPlugin*>(&g)}) {
    // NaN needs its own case, since it compares false with everything and slips past a plain "not
    // above zero" test.
    for (const double bad : {0.0, -1.0, kNaN, kInf}) EXPECT_FALSE(p->setTempo(bad));
    // A refused call leaves the stored tempo alone, here still the default.
    EXPECT_EQ(p->getTempo(), 120.0);
    EXPECT_TRUE(p->setTempo(133.0));
    EXPECT_EQ(p->getTempo(), 133.0);
  }
}

TEST(NativeGainPluginTest, GainSettlesAndGlides) {
  for (const int block : {512, 257, 64}) {
    NativeGainPlugin g(nullptr, 44100, block);
    g.setNativeParameter(NativeGainPlugin::kGainDb, 24.0);
    const auto out = test::RunEffect(g, test::Constant(0.01f, 44100), block);
    EXPECT_NEAR(out.left.back() / 0.01, 15.85, 0.01);
  }
  NativeGainPlugin g(nullptr, 44100, 64);
  g.setNativeParameter(NativeGainPlugin::kGainDb, 6.0);
  const auto out = test::RunEffect(g, test::Constant(1.0f, 4410), 64);
  const double target = std::pow(10.0, 6.0 / 20.0);
  // The gain starts from its 0 dB default and glides to 6 dB, a factor of about 1.995. Sample 441
  // is 10 ms in and must have passed the halfway point, about 1.498.
  EXPECT_LT(out.left[0], 1.01);                        // no jump
  EXPECT_GT(out.left[441], 1.0 + 0.5 * (target - 1));  // most of the way after 10 ms
  EXPECT_NEAR(out.left.back(), target, 1e-4);
}

TEST(NativeGainPluginTest, InfiniteSampleIsSilencedForThatSampleOnly) {
  NativeGainPlugin g(nullptr, 44100, 8);
  test::StereoSignal in = test::Constant(0.5f, 8);
  in.left[3] = static_cast<float>(kInf);
  in.right[4] = static_cast<float>(kNaN);
  const auto out = test::RunEffect(g, in, 8);
  EXPECT_EQ(out.left[3], 0.0f);
  EXPECT_EQ(out.right[4], 0.0f);
  // Silencing is per channel as well as per sample: the left side still passes at the index where
  // the right one holds a NaN.
  EXPECT_EQ(out.left[4], 0.5f);
  EXPECT_EQ(out.right[3], 0.5f);
}

TEST(NativeGainPluginTest, GainRangeIsClamped) {
  NativeGainPlugin g(nullptr, 44100, 8);
  // A finite value out of range is accepted and stored at the nearest limit, so the call returns
  // true.
  EXPECT_TRUE(g.setNativeParameter(0, 100.0));
  EXPECT_EQ(g.getNativeParameter(0), 24.0);
  EXPECT_TRUE(g.setNativeParameter(0, -100.0));
  EXPECT_EQ(g.getNativeParameter(0), -24.0);
}

}  // namespace
}  // namespace tw
