/*
 * Checks a state-variable filter effect from its parameters to its sound: the limits on stored
 * values first, then the output against a closed formula, then what happens while settings or the
 * transport change. Each test builds its own plugin, sets parameters and sends whole signals
 * through test::RunEffect. The later tests count on the plugin's state lasting from one run to the
 * next: they give two or three plugins the same history, change one, and compare the rest of the
 * output. Tests of a settled output read late samples, since glides and filter state need time.
 */
#include "dsp/effects/native_filter_plugin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "dsp/effects/native_effect_test_support.h"
#include "support/rate_block_cases.h"

namespace tw {
namespace {

using test::RateAndBlock;

// The analytic response of the trapezoidal state-variable filter: the bilinear transform of
// the analogue prototype with pre-warped g = tan(pi fc / fs) and damping k.
double AnalyticGain(int mode, double g, double k, double frequency, double sampleRate) {
  // Everything is divided by a0 so that a[0] is 1. At DC the low-pass numerator and the
  // denominator both sum to 4g²/a0, so the low-pass gain there is exactly 1.
  const double a0 = 1.0 + g * k + g * g;
  const double a[3] = {1.0, (2.0 * g * g - 2.0) / a0, (1.0 - g * k + g * g) / a0};
  double b[3];
  if (mode == 0) {
    b[0] = g * g / a0; b[1] = 2.0 * g * g / a0; b[2] = g * g / a0;
  } else if (mode == 1) {
    b[0] = 1.0 / a0; b[1] = -2.0 / a0; b[2] = 1.0 / a0;
  } else {
    // Zeros at DC and at half the rate. The peak, at the cutoff, is 1/k rather than 1, so
    // band-pass output grows with resonance.
    b[0] = g / a0; b[1] = 0.0; b[2] = -g / a0;
  }
  return test::BiquadMagnitude(b, a, frequency, sampleRate);
}

TEST(NativeFilterPluginTest, CutoffIsClampedAndLoweredToTheRate) {
  // The upper limit is 0.45 of the rate: 19845 Hz at 44100, 9922.5 Hz at 22050. Both give g =
  // tan(0.45 pi), about 6.31, which keeps the tangent well away from its pole at half the rate.
  struct Case {
    int sampleRate;
    double value;
    double stored;
  };
  for (const Case c : {Case{44100, 30000.0, 19845.0}, Case{22050, 20000.0, 9922.5},
                       Case{44100, 5.0, 20.0}, Case{44100, 1234.5, 1234.5}}) {
    NativeFilterPlugin f(nullptr, c.sampleRate, 64);
    ASSERT_TRUE(f.setNativeParameter(NativeFilterPlugin::kCutoffHz, c.value));
    EXPECT_EQ(f.getNativeParameter(NativeFilterPlugin::kCutoffHz), c.stored);
    EXPECT_FLOAT_EQ(f.cutoffCoefficient(),
                    static_cast<float>(std::tan(std::numbers::pi * c.stored / c.sampleRate)));
  }
}

TEST(NativeFilterPluginTest, ModeIsTruncatedWithinItsRange) {
  NativeFilterPlugin f(nullptr, 44100, 64);
  // 0.99 and 1.9 tell truncation from rounding, which would give 1 and 2; -3 and 7 are held to the
  // ends 0 and 2.
  const std::pair<double, double> cases[] = {{0.99, 0}, {-3, 0}, {7, 2}, {1.9, 1}, {2, 2}};
  for (const auto& [value, mode] : cases) {
    ASSERT_TRUE(f.setNativeParameter(NativeFilterPlugin::kMode, value));
    EXPECT_EQ(f.getNativeParameter(NativeFilterPlugin::kMode), mode) << value;
  }
}

TEST(NativeFilterPluginTest, TempoIsStoredWhateverItIs) {
  NativeFilterPlugin f(nullptr, 44100, 64);
  EXPECT_TRUE(f.setTempo(-5.0));
  EXPECT_EQ(f.getTempo(), -5.0);
  // Only the return value is checked, because NaN never compares equal to itself.
  EXPECT_TRUE(f.setTempo(std::numeric_limits<double>::quiet_NaN()));
}

class NativeFilterResponseTest : public ::testing::TestWithParam<RateAndBlock> {};

TEST_P(NativeFilterResponseTest, MagnitudeMatchesTheAnalyticResponse) {
  const auto [sr, block] = GetParam();
  struct Setting {
    int mode;
    double cutoff;
    double resonance;
  };
  for (const Setting s : {Setting{0, 1000.0, 0.35}, Setting{1, 2000.0, 0.8}, Setting{2, 700.0, 0.5}}) {
    for (const double frequency : {100.0, 700.0, 1000.0, 3000.0, 8000.0}) {
      // Tones near half the rate are left out: at 16000 Hz the limit is 7200 Hz, so the 8000 Hz
      // tone is skipped.
      if (frequency >= 0.45 * sr) continue;
      NativeFilterPlugin f(nullptr, sr, block);
      f.setNativeParameter(NativeFilterPlugin::kMode, s.mode);
      f.setNativeParameter(NativeFilterPlugin::kCutoffHz, s.cutoff);
      f.setNativeParameter(NativeFilterPlugin::kResonance, s.resonance);
      const std::size_t frames = static_cast<std::size_t>(sr) / 2;
      const auto out = test::RunEffect(f, test::Sine(frequency, sr, frames), 512);
      const double measured = test::ToneAmplitude(out.left, frequency, sr, frames / 4) / 0.25;
      // Resonance maps linearly to Q = 0.5 to 12, and k = 1/Q: 0.35 gives Q 4.525 and k of about
      // 0.221. The cast to float copies a 32-bit stored resonance. The coefficient on the next
      // line comes from the plugin, so a cutoff lowered for a slow rate is followed here too.
      const double k = 1.0 / (static_cast<float>(s.resonance) * 11.5 + 0.5);
      const double expected = AnalyticGain(s.mode, f.cutoffCoefficient(), k, frequency, sr);
      EXPECT_NEAR(20 * std::log10(measured), 20 * std::log10(expected), 0.05)
          << "mode " << s.mode << " at " << frequency << " Hz";
      EXPECT_EQ(out.left, out.right);
    }
  }
}

// The low-pass instance sets no mode, so the default has to be mode 0. The default mix has to be
// fully wet as well, or some of the 0.5 would remain in the high-pass output.
TEST_P(NativeFilterResponseTest, DcSettlesThroughLowPassAndDecaysThroughHighPass) {
  const auto [sr, block] = GetParam();
  NativeFilterPlugin low(nullptr, sr, block);
  NativeFilterPlugin high(nullptr, sr, block);
  high.setNativeParameter(NativeFilterPlugin::kMode, 1);
  const auto dc = test::Constant(0.5f, static_cast<std::size_t>(sr));
  EXPECT_NEAR(test::RunEffect(low, dc, block).left.back(), 0.5f, 1e-5);
  EXPECT_NEAR(test::RunEffect(high, dc, block).left.back(), 0.0f, 1e-5);
}

// GoogleTest uses the printed parameter as part of the test name, so each RateAndBlock must print
// as a unique string of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, NativeFilterResponseTest,
                         ::testing::ValuesIn(test::kRatesAndBlocksDownToOneFrame),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST(NativeFilterPluginTest, MixZeroGivesTheInputExactly) {
  NativeFilterPlugin f(nullptr, 44100, 128);
  f.setNativeParameter(NativeFilterPlugin::kMix, 0.0);
  const auto in = test::Sine(300.0, 44100, 44100 * 2);
  const auto out = test::RunEffect(f, in, 128);
  // The first second is skipped to let the mix reach 0. After that the comparison is exact, so no
  // trace of the filtered signal may remain.
  for (std::size_t i = 44100; i < in.left.size(); ++i) ASSERT_EQ(out.left[i], in.left[i]) << i;
}

TEST(NativeFilterPluginTest, ModeChangeGlidesOverMilliseconds) {
  const int sr = 48000;
  NativeFilterPlugin switched(nullptr, sr, 64);
  NativeFilterPlugin lowOnly(nullptr, sr, 64);
  NativeFilterPlugin highOnly(nullptr, sr, 64);
  highOnly.setNativeParameter(NativeFilterPlugin::kMode, 1);
  const auto in = test::Sine(3000.0, sr, 9600);
  const std::size_t half = 4800;
  // The cut at 4800 is 75 whole blocks of 64, and the second part continues the sine without a
  // phase jump, so any difference after it comes from the mode change alone.
  test::StereoSignal first{{in.left.begin(), in.left.begin() + half}, {in.right.begin(), in.right.begin() + half}};
  test::StereoSignal second{{in.left.begin() + half, in.left.end()}, {in.right.begin() + half, in.right.end()}};
  test::RunEffect(switched, first, 64);
  test::RunEffect(lowOnly, first, 64);
  test::RunEffect(highOnly, first, 64);
  switched.setNativeParameter(NativeFilterPlugin::kMode, 1);
  const auto s = test::RunEffect(switched, second, 64);
  const auto l = test::RunEffect(lowOnly, second, 64);
  const auto h = test::RunEffect(highOnly, second, 64);
  // One sample after the switch the output is still almost all low-pass...
  EXPECT_LT(std::fabs(s.left[0] - l.left[0]), 0.01 * std::fabs(h.left[0] - l.left[0]) + 1e-6);
  // ...and 50 ms later it is the high-pass output.
  EXPECT_NEAR(s.left[2400], h.left[2400], 1e-4);
}

TEST(NativeFilterPluginTest, TransportStopKeepsTheIntegrators) {
  NativeFilterPlugin f(nullptr, 44100, 64);
  // The reference: it gets the same audio but no transport calls. If stopping cleared the filter
  // state, f would restart from zero and the exact comparison would fail.
  NativeFilterPlugin g(nullptr, 44100, 64);
  const auto in = test::Sine(200.0, 44100, 640);
  test::RunEffect(f, in, 64);
  test::RunEffect(g, in, 64);
  EXPECT_TRUE(f.transportStop());
  EXPECT_TRUE(f.transportPlay());
  EXPECT_EQ(test::RunEffect(f, in, 64).left, test::RunEffect(g, in, 64).left);
}

}  // namespace
}  // namespace tw
