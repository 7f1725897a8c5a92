// The mastering chain: latency per lookahead mode, the ceiling, the instant limiter, the
// lookahead timing of a spike, the lane switch and its reported latency, the oversampling
// filters, the true-peak guard, the state file versions and the reset requests.
#include "dsp/effects/mastering_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <vector>

#include "support/scoped_env.h"
#include "dsp/effects/mastering_lookahead_lane.h"
#include "dsp/effects/native_mastering_plugin.h"
#include "dsp/effects/true_peak_guard.h"
#include "dsp/effects/true_peak_taps.h"

namespace tw {
namespace {

// Feeds one signal to both channels in blocks of up to `block` frames and returns the left output;
// the right one is dropped. The core keeps its state between calls, so a second call on the same
// core continues where the first ended. `block` must be positive, since a step of zero would never
// end the loop.
std::vector<float> Process(MasteringCore& core, const std::vector<float>& in, int block) {
  std::vector<float> out(in.size()), right(in.size());
  for (std::size_t pos = 0; pos < in.size(); pos += static_cast<std::size_t>(block)) {
    // The last block takes what is left: 44100 frames in blocks of 333 make 132 full blocks and
    // one of 144.
    const int n = static_cast<int>(std::min<std::size_t>(block, in.size() - pos));
    core.process(in.data() + pos, in.data() + pos, out.data() + pos, right.data() + pos, n);
  }
  return out;
}

// The largest 4x interpolated magnitude of a signal, with the true-peak filter.
double InterpolatedPeak(const std::vector<float>& x) {
  double peak = 0;
  // Twelve taps reach back to x[n - 11], so the first full window ends at index 11. A signal of
  // fewer than 12 samples gives 0.
  for (std::size_t n = 11; n < x.size(); ++n) {
    for (const auto& phase : kTruePeakTaps) {
      double s = 0;
      for (int k = 0; k < 12; ++k) s += phase[k] * x[n - k];
      peak = std::max(peak, std::fabs(s));
    }
  }
  return peak;
}

TEST(MasteringCoreTest, LatencyPerModeAndRate) {
  EXPECT_EQ(MasteringCore::latencyFor(0, 48000), 0);
  // The latency is 32 + 69 fixed frames plus the lookahead. At 48000 Hz the lookahead is 48 frames
  // in mode 1 and 240 in mode 2, which is 1 ms and 5 ms. At 44100 Hz the same times are 44.1 and
  // 220.5 frames, counted as 44 and 221.
  EXPECT_EQ(MasteringCore::latencyFor(1, 48000), 149);
  EXPECT_EQ(MasteringCore::latencyFor(2, 48000), 341);
  EXPECT_EQ(MasteringCore::latencyFor(0, 44100), 0);
  EXPECT_EQ(MasteringCore::latencyFor(1, 44100), 145);
  EXPECT_EQ(MasteringCore::latencyFor(2, 44100), 322);
  MasteringCore core(48000);
  // No block has been processed yet, so the reported latency is unknown (-1), while
  // latencySamples() follows the parameter as soon as it is set.
  EXPECT_EQ(core.reportedLatency(), -1);
  ASSERT_TRUE(core.setParameter(MasteringCore::kLookaheadMode, 2));
  EXPECT_EQ(core.latencySamples(), 341);
}

TEST(MasteringCoreTest, LookaheadModeAcceptsOnlyZeroOneOrTwo) {
  MasteringCore core(44100);
  for (double bad : {1.5, -1.0, 3.0, 0.25}) {
    EXPECT_FALSE(core.setParameter(MasteringCore::kLookaheadMode, bad)) << bad;
  }
  // A refused value leaves the old one in place, here the default of 0.
  EXPECT_EQ(core.getParameter(MasteringCore::kLookaheadMode), 0.0);
  for (double good : {0.0, 1.0, 2.0}) {
    EXPECT_TRUE(core.setParameter(MasteringCore::kLookaheadMode, good)) << good;
    EXPECT_EQ(core.getParameter(MasteringCore::kLookaheadMode), good);
  }
  // Unlike the mode, a ceiling out of range is accepted and clamped: 6 dB becomes 0 dB.
  EXPECT_TRUE(core.setParameter(MasteringCore::kCeilingDb, 6));
  EXPECT_EQ(core.getParameter(MasteringCore::kCeilingDb), 0.0);
}

TEST(MasteringCoreTest, CeilingIsTheFloatJustBelowTheDecibelValue) {
  const double c = MasteringCore::linearCeilingFor(-1.0);
  EXPECT_LT(c, 0.891250938);
  // The ceiling is itself a float held in a double. Rounding a double at or below it to float
  // cannot land above it, and the casts to float in the other tests lose nothing.
  EXPECT_EQ(c, static_cast<double>(std::nextafter(0.891250938f, 0.0f)));
}

TEST(MasteringCoreTest, NoOutputSampleExceedsTheCeilingInAnyMode) {
  for (int mode = 0; mode <= 2; ++mode) {
    SCOPED_TRACE(mode);
    MasteringCore core(44100);
    ASSERT_TRUE(core.setParameter(MasteringCore::kLookaheadMode, mode));
    ASSERT_TRUE(core.setParameter(MasteringCore::kMakeupDb, 24));
    ASSERT_TRUE(core.setParameter(MasteringCore::kClipperAmount, 0.5));
    std::vector<float> in(44100);
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Spikes of a million fall on every 997th sample from index 0, so the very first output
      // sample is tested as well.
      in[i] = static_cast<float>(0.9 * std::sin(i * 0.37) + ((i % 997) == 0 ? 1e6 : 0.0));
    }
    // One negative spike checks that the limit applies to the magnitude and not just to positive
    // peaks.
    in[100] = -1e6f;
    const std::vector<float> out = Process(core, in, 333);
    const float c = static_cast<float>(MasteringCore::linearCeilingFor(-1.0));
    for (float v : out) ASSERT_LE(std::fabs(v), c);
  }
}

TEST(MasteringCoreTest, InstantGainHoldsASquareWaveAtTheCeilingFromTheFirstSample) {
  MasteringCore core(48000);
  ASSERT_TRUE(core.setParameter(MasteringCore::kAmount, 0.0));
  ASSERT_TRUE(core.setParameter(MasteringCore::kMakeupDb, 12.0));
  std::vector<float> in(4800);
  // 24 samples per half period make a 1 kHz square wave. At 1.0 it is above the ceiling of about
  // 0.891 even before any makeup gain.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = (i / 24) % 2 == 0 ? 1.0f : -1.0f;
  const std::vector<float> out = Process(core, in, 480);
  const float c = static_cast<float>(MasteringCore::linearCeilingFor(-1.0));
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(std::fabs(out[i]), c) << i;
  // The loop compares magnitudes only; this also checks that the polarity is kept.
  EXPECT_EQ(out[0], c);
}

TEST(MasteringCoreTest, AmountZeroAndClipperZeroPassTheSignalUnchanged) {
  MasteringCore core(44100);
  ASSERT_TRUE(core.setParameter(MasteringCore::kAmount, 0.0));
  // This threshold and ratio would compress a sine of 0.5 heavily, so an unchanged output shows
  // that an amount of zero takes the compressor out of the path.
  ASSERT_TRUE(core.setParameter(MasteringCore::kThresholdDb, -48.0));
  ASSERT_TRUE(core.setParameter(MasteringCore::kRatio, 10.0));
  ASSERT_TRUE(core.setParameter(MasteringCore::kCeilingDb, 0.0));
  std::vector<float> in(8000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.5 * std::sin(i * 0.05));
  // The amount and the ceiling glide from their defaults first.
  Process(core, std::vector<float>(44100, 0.1f), 512);
  const std::vector<float> out = Process(core, in, 512);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[i], in[i]) << i;
  for (double v : {-5.0, -0.9, 0.0, 0.7, 3.0}) {
    // With an amount of 0 the clipper returns its input even far above the ceiling of 0.5.
    EXPECT_EQ(MasteringLookaheadLane::clip(v, 0.0, 0.5), v);
  }
  // At full amount an input of 3.0 ends strictly between three quarters of the ceiling (0.375) and
  // the ceiling (0.5), with the sign kept, while 0.3 comes back exactly.
  EXPECT_LT(MasteringLookaheadLane::clip(3.0, 1.0, 0.5), 0.5);
  EXPECT_GT(MasteringLookaheadLane::clip(3.0, 1.0, 0.5), 0.375);
  EXPECT_EQ(MasteringLookaheadLane::clip(0.3, 1.0, 0.5), 0.3);
  EXPECT_LT(MasteringLookaheadLane::clip(-3.0, 1.0, 0.5), -0.375);
}

// A spike leaves after the mode's latency (32 frames in the oversampling filters, the lookahead,
// 69 in the true-peak guard), no larger than the ceiling; the limiter starts pulling the gain
// down as soon as the spike enters the lookahead line, a whole lookahead before it leaves.
TEST(MasteringCoreTest, LookaheadDelaysASpikeByTheLatencyAndLimitsAheadOfIt) {
  struct Case {
    int mode;
    int latency;
  };
  for (const Case& c : {Case{1, 149}, Case{2, 341}}) {
    SCOPED_TRACE(c.mode);
    MasteringCore core(48000);
    ASSERT_TRUE(core.setParameter(MasteringCore::kLookaheadMode, c.mode));
    std::vector<float> in(4000, 0.0f), left(4000), right(4000);
    const int t = 1000;
    in[t] = 2.0f;
    int firstReduction = -1;
    for (int i = 0; i < 4000; ++i) {
      // One frame per call lets the limiter gain be read after every frame, which pins its first
      // reduction to an exact index.
      core.process(&in[i], &in[i], &left[i], &right[i], 1);
      if (firstReduction < 0 && core.limiterGain() < 1.0) firstReduction = i;
    }
    EXPECT_EQ(core.reportedLatency(), c.latency);
    const auto peak = std::max_element(left.begin(), left.end(),
                                       [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_EQ(peak - left.begin(), t + c.latency);
    EXPECT_LE(std::fabs(*peak), static_cast<float>(MasteringCore::linearCeilingFor(-1.0)));
    EXPECT_GT(std::fabs(*peak), 0.5f);
    // The frame is the same in both modes, because the 32 filter frames come before the lookahead.
    // In mode 1 the spike enters the line at 1032, leaves it 48 frames later at 1080 and passes
    // the guard's 69 frames to come out at 1149.
    EXPECT_EQ(firstReduction, t + 32);
  }
}

TEST(MasteringCoreTest, SwitchingModeFillsTheNewLaneThenCrossfades) {
  MasteringCore core(48000);
  std::vector<float> in(64, 0.1f), l(64), r(64);
  core.process(in.data(), in.data(), l.data(), r.data(), 64);
  EXPECT_EQ(core.reportedLatency(), 0);
  ASSERT_TRUE(core.setParameter(MasteringCore::kLookaheadMode, 2));
  // 341 + 32 frames of filling and 240 of crossfade: 613 frames, ending inside block 9.
  for (int block = 0; block < 10; ++block) {
    core.process(in.data(), in.data(), l.data(), r.data(), 64);
    // Block 9 covers frames 576 to 639, so the switch ends inside it at 613. The lanes are then
    // done, but the block was still partly a switch and reports -1; the first block wholly in the
    // new lane reports 341.
    EXPECT_EQ(core.reportedLatency(), -1) << block;
    EXPECT_EQ(core.isSwitchingLanes(), block < 9) << block;
  }
  EXPECT_EQ(core.currentLaneMode(), 2);
  core.process(in.data(), in.data(), l.data(), r.data(), 64);
  EXPECT_EQ(core.reportedLatency(), 341);
}

TEST(MasteringCoreTest, OversamplingFiltersAreNormalisedHalfAndQuarterBand) {
  double sum2 = 0, sum4 = 0;
  // The filters have 65 and 129 taps, centred on 32 and 64. A sum of 1 means that a constant
  // signal passes at its own level.
  for (int n = 0; n < 65; ++n) sum2 += MasteringLookaheadLane::filterTap(2, n);
  for (int n = 0; n < 129; ++n) sum4 += MasteringLookaheadLane::filterTap(4, n);
  EXPECT_NEAR(sum2, 1.0, 1e-12);
  EXPECT_NEAR(sum4, 1.0, 1e-12);
  EXPECT_NEAR(MasteringLookaheadLane::filterTap(2, 32), 0.5000044, 1e-6);
  EXPECT_NEAR(MasteringLookaheadLane::filterTap(4, 64), 0.2500028, 1e-6);
  // Counted from the centre, every second tap of the 2x filter and every fourth of the 4x filter
  // must vanish; the centre tap itself is the exception.
  for (int n = 0; n < 65; n += 2) {
    if (n != 32) {
      EXPECT_NEAR(MasteringLookaheadLane::filterTap(2, n), 0.0, 1e-15) << n;
    }
  }
  for (int n = 0; n < 129; n += 4) {
    if (n != 64) {
      EXPECT_NEAR(MasteringLookaheadLane::filterTap(4, n), 0.0, 1e-15) << n;
    }
  }
  // An index just past the last tap reads as zero.
  EXPECT_EQ(MasteringLookaheadLane::filterTap(2, 65), 0.0);
}

TEST(MasteringCoreTest, TruePeakGuardDelaysBy69AndKeepsInterSamplePeaksDown) {
  TruePeakGuard quiet;
  std::vector<double> out;
  for (int i = 0; i < 200; ++i) {
    const auto o = quiet.process(i == 10 ? 0.1 : 0.0, 0.0, 1.0, 0.001);
    out.push_back(o.left);
    EXPECT_EQ(o.gain, 1.0);
  }
  // The comparison is exact: a signal under the ceiling is only delayed, and the interpolation
  // used to find peaks leaves no trace in the output.
  EXPECT_EQ(out[10 + TruePeakGuard::kDelayFrames], 0.1);

  // A sine at a quarter of the rate, 45 degrees off the samples: sample peaks of 0.707 x
  // amplitude hide inter-sample peaks of the full amplitude.
  TruePeakGuard guard;
  const double ceiling = 0.8;
  std::vector<float> guarded;
  for (int i = 0; i < 4000; ++i) {
    const double x = std::sin(std::numbers::pi / 2 * i + std::numbers::pi / 4);
    // Each sample has magnitude 0.7071, so the scaled samples reach 0.7999, just under the ceiling
    // of 0.8, while the wave between them reaches 1.131. A limiter that looked only at samples
    // would do nothing here.
    guarded.push_back(static_cast<float>(guard.process(x * 0.8 / 0.7072, x * 0.8 / 0.7072, ceiling, 0.001).left));
  }
  // The first 500 frames hold the delay and the initial gain movement, and are left out of the
  // check.
  std::vector<float> settled(guarded.begin() + 500, guarded.end());
  EXPECT_LE(InterpolatedPeak(settled), ceiling);
}

TEST(MasteringCoreTest, ResetRequestsAreTakenAtTheNextBlock) {
  NativeMasteringPlugin effect(nullptr, 44100, 256);
  std::vector<float> in(256, 0.2f);
  float* ins[2] = {in.data(), in.data()};
  ASSERT_NE(effect.processChunk(ins, 2, 2, 256), nullptr);
  EXPECT_FALSE(effect.core().isResetRequested());
  // Stopping only files a request. It stays pending until the next processChunk takes it, and the
  // transport stop and requestStateReset() below work the same way.
  EXPECT_TRUE(effect.stopProcessing());
  EXPECT_TRUE(effect.core().isResetRequested());
  ASSERT_NE(effect.processChunk(ins, 2, 2, 256), nullptr);
  EXPECT_FALSE(effect.core().isResetRequested());
  EXPECT_TRUE(effect.transportStop());
  EXPECT_FALSE(effect.isTransportPlaying());
  EXPECT_TRUE(effect.core().isResetRequested());
  effect.transportPlay();
  ASSERT_NE(effect.processChunk(ins, 2, 2, 256), nullptr);
  effect.requestStateReset();
  EXPECT_TRUE(effect.core().isResetRequested());
}

TEST(MasteringCoreTest, RefusedBlocksMarkTheReportedLatencyUnknown) {
  NativeMasteringPlugin effect(nullptr, 48000, 64);
  std::vector<float> in(64, 0.0f);
  float* ins[2] = {in.data(), in.data()};
  ASSERT_NE(effect.processChunk(ins, 2, 2, 64), nullptr);
  EXPECT_EQ(effect.getReportedLatency(), 0);
  // A block of zero frames is refused with a null result, which also withdraws the latency of 0
  // reported before.
  EXPECT_EQ(effect.processChunk(ins, 2, 2, 0), nullptr);
  EXPECT_EQ(effect.getReportedLatency(), -1);
  // Parameter 10 is the lookahead mode. The latency getter follows it without a block being
  // processed, and the refused values below leave it at 1.
  ASSERT_TRUE(effect.setNativeParameter(10, 1));
  EXPECT_EQ(effect.getLatencySamples(), 149);
  EXPECT_FALSE(effect.setNativeParameter(10, 1.5));
  EXPECT_FALSE(effect.setNativeParameter(10, -1));
  EXPECT_FALSE(effect.setNativeParameter(10, 3));
  EXPECT_EQ(effect.getNativeParameter(10), 1.0);
}

class MasteringStateFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    const auto path = dir_.path() / "state.fxb";
    // The temporary stream is flushed and closed at the end of this statement, before the caller
    // opens the path. Binary mode keeps the line endings as written, which the \r\n case depends
    // on.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  static std::string stateText(NativeMasteringPlugin& effect) {
    std::ostringstream out;
    effect.getNativeStateText(out);
    return out.str();
  }
  test::ScopedTempDir dir_;
};

TEST_F(MasteringStateFileTest, VersionOneLoadsTenValuesAndResetsEverything) {
  NativeMasteringPlugin effect(nullptr, 44100, 128);
  // Version 1 has no lookahead mode. Starting from 2 shows that loading such a file sets the mode
  // to 0 and does not keep the old value.
  ASSERT_TRUE(effect.setNativeParameter(10, 2));
  std::vector<float> in(128, 0.0f);
  float* ins[2] = {in.data(), in.data()};
  // This block takes any core reset already pending, so the request seen after the load comes from
  // LoadChunk.
  ASSERT_NE(effect.processChunk(ins, 2, 2, 128), nullptr);
  effect.LoadChunk(write("TW_NATIVE_MASTERING_V1\n-20\n4\n10\n100\n3\n0.5\n2\n0.25\n-2\n50\n").c_str());
  EXPECT_EQ(stateText(effect),
            "TW_NATIVE_MASTERING_V2\n-20\n4\n10\n100\n3\n0.5\n2\n0.25\n-2\n50\n0\n");
  EXPECT_TRUE(effect.core().isResetRequested());
  EXPECT_TRUE(effect.meters().isLoudnessResetRequested());
}

TEST_F(MasteringStateFileTest, VersionTwoRoundTripsAndABadModeChangesNothing) {
  NativeMasteringPlugin effect(nullptr, 44100, 128);
  const std::string good = "TW_NATIVE_MASTERING_V2\n-20\n4\n10\n100\n3\n0.5\n2\n0.25\n-2\n50\n1\n";
  effect.LoadChunk(write(good).c_str());
  EXPECT_EQ(stateText(effect), good);
  // Each text starts with -10 where the loaded state has -20, so a file applied in part before
  // being refused would show. The faults are a fractional mode, a mode out of range, a missing
  // eleventh value, a \r after the header, an unknown version and a value that is not a number.
  for (const char* bad : {"TW_NATIVE_MASTERING_V2\n-10\n4\n10\n100\n3\n0.5\n2\n0.25\n-2\n50\n1.5\n",
                          "TW_NATIVE_MASTERING_V2\n-10\n4\n10\n100\n3\n0.5\n2\n0.25\n-2\n50\n3\n",
                          "TW_NATIVE_MASTERING_V2\n-10\n4\n10\n100\n3\n0.5\n2\n0.25\n-2\n50\n",
                          "TW_NATIVE_MASTERING_V2\r\n-10\n4\n10\n100\n3\n0.5\n2\n0.25\n-2\n50\n0\n",
                          "TW_NATIVE_MASTERING_V3\n-10\n4\n10\n100\n3\n0.5\n2\n0.25\n-2\n50\n0\n",
                          "TW_NATIVE_MASTERING_V1\n-10\n4\nnan\n100\n3\n0.5\n2\n0.25\n-2\n50\n"}) {
    effect.LoadChunk(write(bad).c_str());
    EXPECT_EQ(stateText(effect), good) << bad;
  }
  // A null path and a file that does not exist must also leave the state alone.
  effect.LoadChunk(nullptr);
  effect.LoadChunk((dir_.path() / "missing").string().c_str());
  EXPECT_EQ(stateText(effect), good);
}

}  // namespace
}  // namespace tw
