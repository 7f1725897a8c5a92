/*
 * Checks a stereo delay at three levels: the conversion of a note or millisecond time to samples,
 * the values kept after a parameter or tempo is set, and the audio itself. The audio tests mostly
 * compare the output with the same input read further back. The delay keeps its lines between
 * runs, so a signal can be fed in two parts with a change made in between. Sync decides how a time
 * value is read, so the tests settle it before they write times.
 */
#include "dsp/effects/native_delay_plugin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/effects/native_effect_test_support.h"

namespace tw {
namespace {

using P = NativeDelayPlugin;

// A delay with a plain tap: no feedback, full wet, independent sides, times in ms.
void MakePlain(P& d, double leftMs, double rightMs) {
  // Sync is on by default and must go off first. With sync on, a time is stored as a note index no
  // higher than 17, so 500 ms would not survive.
  d.setNativeParameter(P::kSync, 0);
  d.setNativeParameter(P::kMode, 2);
  d.setNativeParameter(P::kFeedback, 0);
  d.setNativeParameter(P::kMix, 1);
  d.setNativeParameter(P::kLeftTime, leftMs);
  d.setNativeParameter(P::kRightTime, rightMs);
}

TEST(NativeDelayPluginTest, NoteLengthsAtTempo) {
  P d(nullptr, 48000, 64);
  const double msPerSample = 1000.0 / 48000.0;
  // Indices run in threes from a whole note down to a thirty-second: straight, dotted, triplet. At
  // 120 bpm a quarter lasts 500 ms, so 6, 7 and 8 give 500, 750 and 333.33 ms.
  const std::pair<int, double> notes[] = {{6, 500.0}, {7, 750.0}, {8, 333.3333}, {0, 2000.0},
                                          {17, 41.66667}, {3, 1000.0}, {12, 125.0}};
  for (const auto& [index, ms] : notes) {
    EXPECT_NEAR(d.delaySamples(index, true, 120.0f) * msPerSample, ms, 0.01) << index;
  }
  EXPECT_NEAR(d.delaySamples(6, true, 120.0f), 24000.0f, 0.01);
  // Lengths are held between one sample and three short of the line, whatever time is asked for.
  EXPECT_EQ(d.delaySamples(0.0, false, 120.0f), 1.0f);
  EXPECT_EQ(d.delaySamples(1e9, false, 120.0f), static_cast<float>(d.lineLength() - 3));
}

TEST(NativeDelayPluginTest, TempoIsClampedAndKeptApart) {
  P d(nullptr, 44100, 64);
  EXPECT_TRUE(d.setTempo(20.0));
  EXPECT_EQ(d.getTempo(), 40.0);
  // A whole note at the slowest tempo is 4 * 60 / 40 = 6 seconds, and the line must be long enough
  // to hold it uncut.
  EXPECT_NEAR(d.delaySamples(0, true, 40.0f) / 44.1, 6000.0, 0.01);
  EXPECT_TRUE(d.setTempo(500.0));
  EXPECT_EQ(d.getTempo(), 400.0);
  for (const double bad : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(d.setTempo(bad));
  }
  EXPECT_EQ(d.getTempo(), 400.0);
}

TEST(NativeDelayPluginTest, StoredValuesAreRoundedAndClampedPerSync) {
  struct Case {
    double sync;
    int index;
    double value;
    double stored;
  };
  // Halves round up, so 2.5 becomes 3. Feedback is expected as 0.95f because the value is held in
  // single precision, which differs from the double 0.95.
  const Case cases[] = {
      {0, P::kLeftTime, 0.0, 1.0},   {1, P::kLeftTime, 25.7, 17.0}, {1, P::kRightTime, 2.5, 3.0},
      {0, P::kMode, 1.5, 2.0},       {0, P::kSync, 0.5, 1.0},       {0, P::kLeftTime, 9999, 9000},
      {0, P::kFeedback, 2.0, 0.95f}, {0, P::kLowCutHz, 1.0, 20.0},  {0, P::kHighCutHz, 1e6, 20000},
  };
  for (const Case& c : cases) {
    P d(nullptr, 48000, 64);
    d.setNativeParameter(P::kSync, c.sync);
    ASSERT_TRUE(d.setNativeParameter(c.index, c.value));
    EXPECT_EQ(d.getNativeParameter(c.index), c.stored) << c.index << " " << c.value;
  }
}

TEST(NativeDelayPluginTest, SyncSwitchKeepsTheLength) {
  P d(nullptr, 48000, 64);
  d.setNativeParameter(P::kSync, 0);
  d.setNativeParameter(P::kLeftTime, 480);
  d.setNativeParameter(P::kRightTime, 250);
  // Switching converts both stored times at the current tempo, 120 by default. Going to notes
  // snaps to the nearest one, so 480 ms comes back as 500, while 250 ms fits a note and returns
  // unchanged.
  d.setNativeParameter(P::kSync, 1);
  EXPECT_EQ(d.getNativeParameter(P::kLeftTime), 6.0);   // 500 ms is the nearest note
  EXPECT_EQ(d.getNativeParameter(P::kRightTime), 9.0);  // an eighth
  d.setNativeParameter(P::kSync, 0);
  EXPECT_EQ(d.getNativeParameter(P::kLeftTime), 500.0);
  EXPECT_EQ(d.getNativeParameter(P::kRightTime), 250.0);
}

TEST(NativeDelayPluginTest, TapDelaysTheInputAndModeZeroLinksTheSides) {
  for (const int block : {512, 257, 1}) {
    P d(nullptr, 48000, block);
    MakePlain(d, 100, 300);
    // The right side was given 300 ms, but mode 0 makes it follow the left. The impulse must
    // therefore show on both sides 4800 samples later, with nothing on the right at 14400.
    d.setNativeParameter(P::kMode, 0);
    d.setNativeParameter(P::kWidth, 1);
    test::StereoSignal in = test::Constant(0.0f, 24000);
    in.left[10] = 1.0f;
    in.right[10] = 1.0f;
    const auto out = test::RunEffect(d, in, block);
    // The mix has glided from its 0.3 default to within 2e-4 of 1 by then.
    EXPECT_NEAR(out.left[10 + 4800], 1.0f, 2e-4) << block;
    EXPECT_NEAR(out.right[10 + 4800], 1.0f, 2e-4);
    EXPECT_NEAR(out.right[10 + 14400], 0.0f, 1e-9);
  }
}

TEST(NativeDelayPluginTest, TimeChangeCrossfadesOver2048Samples) {
  const int sr = 48000;
  P d(nullptr, sr, 256);
  MakePlain(d, 500, 500);
  const auto in = test::Sine(220.0, sr, sr * 2);
  const std::size_t change = sr;  // a block boundary
  test::StereoSignal first{{in.left.begin(), in.left.begin() + change}, {in.right.begin(), in.right.begin() + change}};
  test::StereoSignal second{{in.left.begin() + change, in.left.end()}, {in.right.begin() + change, in.right.end()}};
  // The first second fills the lines, so both the old and the new tap read real signal once the
  // time changes.
  test::RunEffect(d, first, 256);
  d.setNativeParameter(P::kLeftTime, 250);
  const auto out = test::RunEffect(d, second, 256);
  for (int n = 0; n < 4096; n += 97) {
    const std::size_t t = change + static_cast<std::size_t>(n);
    const double oldTap = in.left[t - 24000];
    const double newTap = in.left[t - 12000];
    // The new tap's weight rises in a straight line from the first sample after the change: at n =
    // 970 it is 970 / 2048, about 0.47, and from 2048 on only the new tap is heard.
    const double w = n < 2048 ? 1.0 - (2048.0 - n) / 2048.0 : 1.0;
    // Tolerance: a millisecond time lands a fraction of a sample off the grid (float maths).
    EXPECT_NEAR(out.left[n], oldTap * (1 - w) + w * newTap, 1e-4) << n;
    EXPECT_NEAR(out.right[n], in.left[t - 24000], 1e-4) << "the right side keeps its time";
  }
}

TEST(NativeDelayPluginTest, SubQuarterSampleChangeStartsNoCrossfade) {
  const int sr = 48000;
  P d(nullptr, sr, 256);
  // MakePlain is not used because it turns sync off; the tempo has to drive the length here.
  d.setNativeParameter(P::kFeedback, 0);
  d.setNativeParameter(P::kMix, 1);
  d.setNativeParameter(P::kMode, 2);
  d.setTempo(120.0);
  const auto in = test::Sine(220.0, sr, sr);
  test::RunEffect(d, {{in.left.begin(), in.left.begin() + 30000}, {in.right.begin(), in.right.begin() + 30000}}, 256);
  d.setTempo(120.001);  // 24000 -> about 23999.8 samples
  const auto out = test::RunEffect(d, {{in.left.begin() + 30000, in.left.end()}, {in.right.begin() + 30000, in.right.end()}}, 256);
  // A crossfade towards the 0.2-sample-shorter tap would drift by about 1.4e-3 at 220 Hz.
  for (int n = 0; n < 3000; n += 101) EXPECT_NEAR(out.left[n], in.left[30000 + n - 24000], 1e-4) << n;
}

TEST(NativeDelayPluginTest, FeedbackLinesStayBounded) {
  P d(nullptr, 44100, 512);
  d.setNativeParameter(P::kFeedback, 0.95);
  d.setNativeParameter(P::kSync, 0);
  d.setNativeParameter(P::kLeftTime, 20);
  d.setNativeParameter(P::kRightTime, 30);
  d.setNativeParameter(P::kMode, 1);
  // Without a limit inside the loop, a steady 3.9 at 0.95 feedback would build up towards 3.9 /
  // 0.05 = 78. Two seconds allow about a hundred passes of the 20 ms line.
  test::RunEffect(d, test::Constant(3.9f, 44100 * 2), 512);
  EXPECT_LE(d.maxLineMagnitude(), 4.0f);
}

TEST(NativeDelayPluginTest, MixZeroPassesTheInput) {
  P d(nullptr, 44100, 64);
  d.setNativeParameter(P::kMix, 0.0);
  const auto in = test::Sine(1000.0, 44100, 44100);
  const auto out = test::RunEffect(d, in, 64);
  // Half a second is skipped while the mix glides down from its default. After that, equality
  // leaves no room for any wet remainder that would alter a sample.
  for (std::size_t i = 22050; i < in.left.size(); ++i) ASSERT_EQ(out.left[i], in.left[i]);
}

TEST(NativeDelayPluginTest, NonFiniteInputNeverReachesTheLines) {
  P d(nullptr, 44100, 64);
  MakePlain(d, 10, 10);
  // Feedback goes on after MakePlain, which sets it to 0. It would bring a stored NaN back every
  // 441 samples.
  d.setNativeParameter(P::kFeedback, 0.5);
  test::StereoSignal in = test::Constant(0.25f, 4410);
  in.left[5] = std::numeric_limits<float>::quiet_NaN();
  in.right[6] = std::numeric_limits<float>::infinity();
  const auto out = test::RunEffect(d, in, 64);
  EXPECT_TRUE(std::isfinite(d.maxLineMagnitude()));
  // Index 100 lies past the bad inputs and before their first repeat near 446, so the check covers
  // the repeats.
  for (std::size_t i = 100; i < out.left.size(); ++i) {
    ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << i;
  }
}

}  // namespace
}  // namespace tw
