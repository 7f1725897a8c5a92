// The phaser's sweep range and its limits, the all-pass coefficient limit, the mix ends and the
// bounded feedback path.
#include "dsp/effects/phaser_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tw {
namespace {

// Runs a sine sample by sample and calls probe(x, left, right) after each.
template <typename Probe>
void RunSine(PhaserCore& core, double sampleRate, double frequency, int frames, double amplitude,
             Probe probe) {
  // One frame per call lets the probe read the core's state after each sample. The phase comes
  // from i, so rounding errors don't build up, but each call starts the sine anew.
  for (int i = 0; i < frames; ++i) {
    const float x =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / sampleRate));
    float l = 0, r = 0;
    core.process(&x, &x, &l, &r, 1);
    probe(x, l, r);
  }
}

TEST(PhaserCoreTest, DepthZeroHoldsTheCentreFrequency) {
  PhaserCore core(44100);
  ASSERT_TRUE(core.setParameter(PhaserCore::kDepth, 0.0));
  int n = 0;
  RunSine(core, 44100, 300, 44100, 0.2, [&](float, float, float) {
    if (++n > 10000) {
      // 950 Hz is the default centre, and the first 10000 samples (about 0.23 s) let the depth
      // glide to 0. A fatal assertion here leaves only the lambda, so the run goes on after a
      // failure.
      ASSERT_NEAR(core.currentFrequency(0), 950.0, 1e-3);
      ASSERT_NEAR(core.currentFrequency(1), 950.0, 1e-3);
    }
  });
}

TEST(PhaserCoreTest, FullDepthSweepsFivePlusOctavesAndHoldsTheUpperLimit) {
  struct Case {
    double centre;
    double expectLow;
    double expectHigh;
  };
  // Full depth reaches 2.5 octaves to each side, a factor of about 5.657: 200 Hz sweeps from 35.4
  // to 1131 Hz. From 4000 Hz the top would be 22627 Hz, so it stops at 0.45 of the rate, 19845 Hz.
  for (const Case& c : {Case{200.0, 200.0 / std::pow(2.0, 2.5), 200.0 * std::pow(2.0, 2.5)},
                        Case{4000.0, 4000.0 / std::pow(2.0, 2.5), 19845.0}}) {
    SCOPED_TRACE(c.centre);
    PhaserCore core(44100);
    ASSERT_TRUE(core.setParameter(PhaserCore::kDepth, 1.0));
    ASSERT_TRUE(core.setParameter(PhaserCore::kCentreHz, c.centre));
    // A fast sweep, so that the probed samples pass both ends; a slow one could finish before
    // reaching its lowest or highest point.
    ASSERT_TRUE(core.setParameter(PhaserCore::kRate, 8.0));
    double lo = 1e9, hi = 0;
    int n = 0;
    RunSine(core, 44100, 300, 44100, 0.2, [&](float, float, float) {
      if (++n > 10000) {
        lo = std::min(lo, core.currentFrequency(0));
        hi = std::max(hi, core.currentFrequency(0));
      }
    });
    EXPECT_NEAR(lo, c.expectLow, c.expectLow * 0.002);
    EXPECT_NEAR(hi, c.expectHigh, c.expectHigh * 0.002);
  }
}

TEST(PhaserCoreTest, CoefficientIsHeldAt098BelowAbout142Hz) {
  EXPECT_EQ(PhaserCore::coefficientFor(30.0, 44100), 0.98);
  EXPECT_EQ(PhaserCore::coefficientFor(141.0, 44100), 0.98);
  EXPECT_LT(PhaserCore::coefficientFor(143.0, 44100), 0.98);
  EXPECT_GT(PhaserCore::coefficientFor(0.45 * 44100, 44100), -0.98);
}

TEST(PhaserCoreTest, MixZeroIsTheInputAndMixOneWithoutFeedbackIsAFlatAllPass) {
  PhaserCore dry(48000);
  ASSERT_TRUE(dry.setParameter(PhaserCore::kMix, 0.0));
  int n = 0;
  RunSine(dry, 48000, 500, 96000, 0.5, [&](float x, float l, float r) {
    if (++n > 90000) {  // once the mix has glided all the way to 0
      ASSERT_EQ(l, x);
      ASSERT_EQ(r, x);
    }
  });

  // An all-pass chain changes phase but not level, so input and output energy must agree. Feedback
  // would add peaks and notches and the sweep would modulate the tone, so both are turned off. The
  // measured second half holds 500 whole cycles.
  PhaserCore wet(48000);
  ASSERT_TRUE(wet.setParameter(PhaserCore::kMix, 1.0));
  ASSERT_TRUE(wet.setParameter(PhaserCore::kFeedback, 0.0));
  ASSERT_TRUE(wet.setParameter(PhaserCore::kDepth, 0.0));
  double inEnergy = 0, outEnergy = 0;
  n = 0;
  RunSine(wet, 48000, 500, 96000, 0.5, [&](float x, float l, float) {
    if (++n > 48000) {
      inEnergy += x * x;
      outEnergy += l * l;
    }
  });
  EXPECT_NEAR(std::sqrt(outEnergy / inEnergy), 1.0, 0.002);
}

TEST(PhaserCoreTest, StrongFeedbackKeepsTheChainInputWithin16) {
  PhaserCore core(44100);
  ASSERT_TRUE(core.setParameter(PhaserCore::kFeedback, 0.85));
  RunSine(core, 44100, 120, 44100, 15.0, [](float, float l, float r) {
    ASSERT_TRUE(std::isfinite(l) && std::isfinite(r));
    ASSERT_LE(std::fabs(l), 32.0f);
  });
  EXPECT_LE(core.peakChainInput(), 16.0);
  // The input alone reaches 15, so a larger peak proves that feedback was added and the limit was
  // really put under load.
  EXPECT_GT(core.peakChainInput(), 15.0);
}

TEST(PhaserCoreTest, ParametersClamp) {
  PhaserCore core(44100);
  // A value out of range is clamped and still reported as accepted; only an unknown index, such as
  // 6, is refused, and it reads as 0.
  EXPECT_TRUE(core.setParameter(PhaserCore::kCentreHz, 10));
  EXPECT_EQ(core.getParameter(PhaserCore::kCentreHz), 200.0);
  EXPECT_TRUE(core.setParameter(PhaserCore::kFeedback, 2));
  EXPECT_EQ(core.getParameter(PhaserCore::kFeedback), 0.85);
  EXPECT_FALSE(core.setParameter(6, 0));
  EXPECT_EQ(core.getParameter(6), 0.0);
}

}  // namespace
}  // namespace tw
