// The reverb's sizes and gains, the engine crossfade (and the tail kept on a quick switch back),
// the gliding pre-delay, the mix and width ends, and non-finite input.
#include "dsp/effects/reverb_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tw {
namespace {

// Parameters go on gliding and tails go on decaying through the silence, so this also serves to
// let a change settle. The outputs are copied out only if asked for.
void RunSilence(ReverbCore& core, int frames, std::vector<float>* left = nullptr,
                std::vector<float>* right = nullptr) {
  std::vector<float> zeros(static_cast<std::size_t>(frames), 0.0f), l(zeros), r(zeros);
  core.process(zeros.data(), zeros.data(), l.data(), r.data(), frames);
  if (left) *left = l;
  if (right) *right = r;
}

void RunImpulse(ReverbCore& core, int frames) {
  std::vector<float> in(static_cast<std::size_t>(frames), 0.0f), l(in), r(in);
  // Needs at least one frame. The output is dropped: the aim is to leave a tail inside the core
  // for a later call to find.
  in[0] = 1.0f;
  core.process(in.data(), in.data(), l.data(), r.data(), frames);
}

double Energy(const std::vector<float>& v) {
  double e = 0;
  for (float x : v) e += static_cast<double>(x) * x;
  return e;
}

TEST(ReverbCoreTest, LineSizesFollowTheRateWithAFloorOf8000) {
  ReverbCore at44(44100);
  // The sizes fit 0.22 s and 0.2 s plus 16 samples: 9702 + 16 and 8820 + 16. At 8000 Hz that makes
  // 1776 and 1616, and 4000 Hz gets the same sizes because of the floor.
  EXPECT_EQ(at44.lineLength(), 9718);
  EXPECT_EQ(at44.preDelayLength(), 8836);
  for (double sr : {8000.0, 4000.0}) {
    ReverbCore low(sr);
    EXPECT_EQ(low.lineLength(), 1776);
    EXPECT_EQ(low.preDelayLength(), 1616);
  }
}

TEST(ReverbCoreTest, LineGainsLoseSixtyDecibelsOverTheDecay) {
  ReverbCore core(44100);
  // To lose 60 dB over the decay, a line of T seconds needs a gain of 10^(-3T/decay). With the
  // default 2.8 s, a 0.13 s line gives 0.7257; longer lines need less gain because sound goes
  // round them fewer times.
  EXPECT_NEAR(core.lineGain(0), 0.9244, 1e-4);
  EXPECT_NEAR(core.lineGain(15), 0.7257, 1e-4);
  ASSERT_TRUE(core.setParameter(ReverbCore::kDecaySeconds, 30));
  ASSERT_TRUE(core.setParameter(ReverbCore::kSize, 0));
  EXPECT_NEAR(core.lineGain(0), 0.9960, 1e-4);
  EXPECT_LT(core.lineGain(0), 0.9995f);
}

TEST(ReverbCoreTest, SwitchingEnginesCrossfadesOverTheDecayTime) {
  ReverbCore core(48000);
  RunImpulse(core, 1000);
  ASSERT_TRUE(core.setParameter(ReverbCore::kEngine, 2));
  RunSilence(core, 1);
  EXPECT_EQ(core.currentEngine(), 2);
  // The default decay of 2.8 s is 134400 samples at 48000 Hz, and the first frame already takes
  // one off. The next run therefore has 67199 frames, to land exactly on the midpoint, where
  // linear gains are both 0.5.
  EXPECT_EQ(core.crossfadeCounter(), 134400 - 1);
  EXPECT_GT(core.engineGain(1), 0.99f);
  EXPECT_LT(core.engineGain(2), 0.01f);
  RunSilence(core, 134400 / 2 - 1);
  EXPECT_NEAR(core.engineGain(1), 0.5f, 1e-3);
  EXPECT_NEAR(core.engineGain(2), 0.5f, 1e-3);
  RunSilence(core, 134400 / 2);
  EXPECT_EQ(core.crossfadeCounter(), 0);
  EXPECT_EQ(core.engineGain(1), 0.0f);
  EXPECT_EQ(core.engineGain(2), 1.0f);
}

TEST(ReverbCoreTest, QuickSwitchBackKeepsTheOldTail) {
  ReverbCore core(44100);
  ASSERT_TRUE(core.setParameter(ReverbCore::kMix, 1.0));
  RunSilence(core, 5000);  // mix settles
  RunImpulse(core, 4000);
  ASSERT_TRUE(core.setParameter(ReverbCore::kEngine, 2));
  // Only 2000 of the 123480 crossfade samples pass, so engine 1 is still sounding when it is
  // chosen again.
  RunSilence(core, 2000);
  ASSERT_TRUE(core.setParameter(ReverbCore::kEngine, 1));
  std::vector<float> l;
  RunSilence(core, 4000, &l);
  // Engine 2 only ever heard silence, so everything here is engine 1's tail, not reset.
  EXPECT_EQ(core.currentEngine(), 1);
  EXPECT_GT(Energy(l), 1e-4);
}

TEST(ReverbCoreTest, SelectingASilentEngineStartsItEmpty) {
  ReverbCore core(44100);
  ASSERT_TRUE(core.setParameter(ReverbCore::kMix, 1.0));
  RunSilence(core, 5000);
  RunImpulse(core, 4000);
  ASSERT_TRUE(core.setParameter(ReverbCore::kEngine, 0));
  // Set before the next frame, so the fade uses it. At the default decay the fade would last
  // 123480 samples and engine 1 would still be heard below.
  ASSERT_TRUE(core.setParameter(ReverbCore::kDecaySeconds, 0.2f));
  std::vector<float> l;
  RunSilence(core, 44100, &l);  // the crossfade (8820 samples) ends well inside this
  RunSilence(core, 4000, &l);
  EXPECT_EQ(Energy(l), 0.0);  // engine 0 never heard the impulse; engine 1 has faded out
}

TEST(ReverbCoreTest, PreDelayGlidesAtMostHalfASamplePerSample) {
  ReverbCore core(44100);
  ASSERT_TRUE(core.setParameter(ReverbCore::kPreDelayMs, 0));
  RunSilence(core, 44100);
  EXPECT_NEAR(core.smoothedPreDelaySamples(), 0.0f, 1e-3f);
  ASSERT_TRUE(core.setParameter(ReverbCore::kPreDelayMs, 180));
  const float target = 44100 * 0.18f;
  float previous = core.smoothedPreDelaySamples();
  // 180 ms is 7938 samples, which at half a sample per frame takes at least 15876 frames; this
  // loop stops one short. Being more than a whole sample away afterwards also shows that the glide
  // slows down near its target.
  for (int i = 0; i < 15875; ++i) {
    RunSilence(core, 1);
    ASSERT_LE(core.smoothedPreDelaySamples() - previous, 0.5f + 1e-3f);
    previous = core.smoothedPreDelaySamples();
  }
  EXPECT_LT(core.smoothedPreDelaySamples(), target - 1.0f);
  RunSilence(core, 20000);
  // The 32-bit glide stops within a fraction of a sample of its target.
  EXPECT_NEAR(core.smoothedPreDelaySamples(), target, 0.2f);
}

TEST(ReverbCoreTest, WidthZeroMakesBothWetChannelsTheMid) {
  ReverbCore core(44100);
  ASSERT_TRUE(core.setParameter(ReverbCore::kMix, 1.0));
  ASSERT_TRUE(core.setParameter(ReverbCore::kWidth, 0.0));
  RunSilence(core, 44100);
  std::vector<float> in(8000), l(8000), r(8000);
  for (int i = 0; i < 8000; ++i) in[i] = static_cast<float>(std::sin(i * 0.05) * 0.3);
  core.process(in.data(), in.data(), l.data(), r.data(), 8000);
  // Guards the comparison below, which two silent channels would pass too.
  EXPECT_GT(Energy(l), 1e-3);
  for (int i = 0; i < 8000; ++i) ASSERT_NEAR(l[i], r[i], 1e-9f) << i;
  // At full width the two wet channels differ.
  ASSERT_TRUE(core.setParameter(ReverbCore::kWidth, 1.0));
  RunSilence(core, 4410);
  // Both inputs are the same buffer, so any difference between the outputs is made by the reverb
  // itself.
  core.process(in.data(), in.data(), l.data(), r.data(), 8000);
  double difference = 0;
  for (int i = 0; i < 8000; ++i) difference += std::fabs(l[i] - r[i]);
  EXPECT_GT(difference, 1.0);
}

TEST(ReverbCoreTest, NonFiniteInputCountsAsZero) {
  ReverbCore core(44100);
  std::vector<float> in(2000, 0.1f), l(2000), r(2000);
  in[3] = std::numeric_limits<float>::quiet_NaN();
  in[500] = std::numeric_limits<float>::infinity();
  core.process(in.data(), in.data(), l.data(), r.data(), 2000);
  EXPECT_TRUE(std::isfinite(l[3]));
  // A single NaN in a feedback line would circulate for good, so the output is watched over 20
  // more blocks, about 0.9 s. Each block brings both bad samples in again.
  for (int block = 0; block < 20; ++block) {
    core.process(in.data(), in.data(), l.data(), r.data(), 2000);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i]));
  }
  EXPECT_LE(core.peakLineMagnitude(), 16.0f);
}

TEST(ReverbCoreTest, EngineSelectorRoundsHalvesAwayFromZero) {
  ReverbCore core(44100);
  // The selector is stored as a whole number, so the getter returns the rounded engine and not the
  // value that was set.
  ASSERT_TRUE(core.setParameter(ReverbCore::kEngine, 1.5));
  EXPECT_EQ(core.getParameter(ReverbCore::kEngine), 2.0);
  ASSERT_TRUE(core.setParameter(ReverbCore::kEngine, 0.49));
  EXPECT_EQ(core.getParameter(ReverbCore::kEngine), 0.0);
  ASSERT_TRUE(core.setParameter(ReverbCore::kDecaySeconds, 100));
  EXPECT_EQ(core.getParameter(ReverbCore::kDecaySeconds), 30.0);
  EXPECT_FALSE(core.setParameter(9, 1));
}

}  // namespace
}  // namespace tw
