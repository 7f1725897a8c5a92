// The chorus and flanger signal path: the delay sweep, its limits, the phase offset between
// channels, the mix and the feedback bounds.
#include "dsp/effects/modulated_delay_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tw {
namespace {

using Variant = ModulatedDelayCore::Variant;

// Runs `frames` samples of a sine one sample at a time and calls `probe` after each.
template <typename Probe>
void RunSine(ModulatedDelayCore& core, double sampleRate, int frames, double amplitude,
             Probe probe) {
  for (int i = 0; i < frames; ++i) {
    const float x = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440 * i / sampleRate));
    float l = 0, r = 0;
    core.process(&x, &x, &l, &r, 1);
    probe(x, l, r);
  }
}

TEST(ModulatedDelayCoreTest, LineLengthFollowsTheRateWithAFloorOf1000) {
  EXPECT_EQ(ModulatedDelayCore(Variant::Chorus, 44100).lineLength(), 4414);
  EXPECT_EQ(ModulatedDelayCore(Variant::Flanger, 48000).lineLength(), 4804);
  EXPECT_EQ(ModulatedDelayCore(Variant::Chorus, 500).lineLength(), 104);
}

TEST(ModulatedDelayCoreTest, ChorusDefaultsSweepBetween469And766Samples) {
  ModulatedDelayCore core(Variant::Chorus, 44100);
  double lo = 1e9, hi = 0;
  // A little more than one LFO cycle at 0.65 Hz.
  RunSine(core, 44100, 70000, 0.1, [&](float, float, float) {
    lo = std::min(lo, core.currentDelaySamples(0));
    hi = std::max(hi, core.currentDelaySamples(0));
  });
  EXPECT_NEAR(lo, 14 * 0.76 * 44.1, 0.5);  // 10.64 ms
  EXPECT_NEAR(hi, 14 * 1.24 * 44.1, 0.5);  // 17.36 ms
  EXPECT_EQ(static_cast<int>(lo), 469);
  EXPECT_EQ(static_cast<int>(hi), 765);
}

TEST(ModulatedDelayCoreTest, FlangerDelayNeverGoesBelowTwoSamples) {
  ModulatedDelayCore core(Variant::Flanger, 44100);
  ASSERT_TRUE(core.setParameter(ModulatedDelayCore::kBaseDelayMs, 0.2));
  ASSERT_TRUE(core.setParameter(ModulatedDelayCore::kDepth, 1.0));
  ASSERT_TRUE(core.setParameter(ModulatedDelayCore::kRate, 10.0));
  double lo = 1e9;
  RunSine(core, 44100, 44100, 0.1, [&](float, float, float) {
    lo = std::min({lo, core.currentDelaySamples(0), core.currentDelaySamples(1)});
  });
  EXPECT_EQ(lo, 2.0);  // 0.2 ms x (1 - 0.85) = 1.3 samples would be asked for
}

TEST(ModulatedDelayCoreTest, OppositePhaseOffsetMovesTheChannelsInOppositeDirections) {
  ModulatedDelayCore core(Variant::Chorus, 48000);
  ASSERT_TRUE(core.setParameter(ModulatedDelayCore::kPhaseOffsetDegrees, 180));
  const double base = 14 * 48.0;
  int checked = 0;
  RunSine(core, 48000, 48000, 0.1, [&](float, float, float) {
    if (++checked > 24000) {  // the offset has glided to 180 by then
      EXPECT_NEAR(core.currentDelaySamples(0) + core.currentDelaySamples(1), 2 * base, 1e-6);
    }
  });
}

TEST(ModulatedDelayCoreTest, ZeroPhaseOffsetGivesEqualChannelsForAMonoInput) {
  ModulatedDelayCore core(Variant::Flanger, 44100);
  ASSERT_TRUE(core.setParameter(ModulatedDelayCore::kPhaseOffsetDegrees, 0));
  int n = 0;
  // The offset glides from 90 degrees; after two seconds what is left is far below a float step.
  RunSine(core, 44100, 100000, 0.5, [&](float, float l, float r) {
    if (++n > 88200) {
      ASSERT_EQ(l, r);
    }
  });
}

TEST(ModulatedDelayCoreTest, NegativeFeedbackInvertsEchoesAndTheLineStaysWithin8) {
  ModulatedDelayCore core(Variant::Flanger, 44100);
  ASSERT_TRUE(core.setParameter(ModulatedDelayCore::kFeedback, -0.9));
  ASSERT_TRUE(core.setParameter(ModulatedDelayCore::kDepth, 0.0));
  ASSERT_TRUE(core.setParameter(ModulatedDelayCore::kMix, 1.0));
  // Let the smoothed values settle on silence, then send one impulse.
  std::vector<float> zeros(44100, 0.0f), outL(44100), outR(44100);
  core.process(zeros.data(), zeros.data(), outL.data(), outR.data(), 44100);
  std::vector<float> impulse(2000, 0.0f);
  impulse[0] = 1.0f;
  core.process(impulse.data(), impulse.data(), outL.data(), outR.data(), 2000);
  // The base delay of 2.5 ms is 110.25 samples: the first echo is positive, the second negative.
  const auto first = std::max_element(outL.begin(), outL.begin() + 160,
                                      [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  const auto second = std::max_element(outL.begin() + 200, outL.begin() + 260,
                                       [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  EXPECT_GT(*first, 0.3f);
  EXPECT_LT(*second, -0.3f);

  ModulatedDelayCore loud(Variant::Flanger, 44100);
  ASSERT_TRUE(loud.setParameter(ModulatedDelayCore::kFeedback, -0.9));
  RunSine(loud, 44100, 44100, 20.0, [](float, float l, float r) {
    ASSERT_LE(std::fabs(l), 16.0f);
    ASSERT_LE(std::fabs(r), 16.0f);
  });
  EXPECT_LE(loud.peakLineMagnitude(), 8.0f);
  EXPECT_EQ(loud.peakLineMagnitude(), 8.0f);
}

TEST(ModulatedDelayCoreTest, ParametersClampPerVariant) {
  ModulatedDelayCore chorus(Variant::Chorus, 44100);
  ModulatedDelayCore flanger(Variant::Flanger, 44100);
  EXPECT_TRUE(chorus.setParameter(ModulatedDelayCore::kRate, 100));
  EXPECT_EQ(chorus.getParameter(ModulatedDelayCore::kRate), 5.0);
  EXPECT_TRUE(flanger.setParameter(ModulatedDelayCore::kRate, 100));
  EXPECT_EQ(flanger.getParameter(ModulatedDelayCore::kRate), 10.0);
  EXPECT_TRUE(chorus.setParameter(ModulatedDelayCore::kFeedback, -1));
  EXPECT_EQ(chorus.getParameter(ModulatedDelayCore::kFeedback), -0.6);
  EXPECT_FALSE(chorus.setParameter(6, 1.0));
  EXPECT_FALSE(chorus.setParameter(0, NAN));
  EXPECT_EQ(ModulatedDelayCore::depthFactorOf(Variant::Chorus), 0.4);
  EXPECT_EQ(ModulatedDelayCore::depthFactorOf(Variant::Flanger), 0.85);
}

}  // namespace
}  // namespace tw
