/*
 * Checks the sound player, the mixer that sums a list of players, a linear ramp table and the
 * setup of a three-band equaliser state. A player is silent until trigger sets its gain and
 * rewinds it; nextSample then steps through the sound, which ends or wraps according to loopMode.
 * The mixer pulls samples from the players in its list and removes those that have finished, so
 * the list shrinks from call to call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/linear_ramp.h"
#include "engine/sampler.h"
#include "engine/three_band_eq_state.h"

namespace tw {
namespace {

std::vector<float> Drain(Sampler& s, int n) {
  std::vector<float> out;
  for (int i = 0; i < n; ++i) out.push_back(s.nextSample());
  return out;
}

TEST(SamplerTest, TriggeredSoundPlaysAtItsGainOnceOrLooping) {
  struct Case {
    int loopMode;
    std::vector<float> values;
    bool playingAfter;
  };
  // Gain 2 doubles 0.5, -0.5, 1.0. Past the third sample, mode 0 gives zeros and stops, while mode
  // 1 starts again at 1.0.
  const Case cases[] = {
      {0, {1.0f, -1.0f, 2.0f, 0.0f, 0.0f}, false},
      {1, {1.0f, -1.0f, 2.0f, 1.0f, -1.0f}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loopMode);
    Sampler s({0.5f, -0.5f, 1.0f}, 44100, 64);
    s.loopMode = c.loopMode;
    EXPECT_EQ(s.nextSample(), 0.0f);  // silent until triggered
    s.trigger(2.0f);
    EXPECT_EQ(Drain(s, 5), c.values);
    EXPECT_EQ(s.isPlaying(), c.playingAfter);
  }
}

TEST(SamplerTest, RetriggerRewindsAndTakesTheNewGain) {
  Sampler s({0.5f, -0.5f, 1.0f}, 44100, 1);
  s.trigger(1.0f);
  s.nextSample();
  s.trigger(0.5f);
  // One sample was already taken, so without the rewind the first value would be -0.5 * 0.5 =
  // -0.25.
  EXPECT_EQ(Drain(s, 3), (std::vector<float>{0.25f, -0.25f, 0.5f}));
}

TEST(SamplerTest, TriggeringAnEmptyPlayerOnlyStoresTheGain) {
  Sampler s(2);
  s.trigger(0.3f);
  EXPECT_FALSE(s.isPlaying());
  EXPECT_FLOAT_EQ(s.gain(), 0.3f);
  EXPECT_EQ(s.nextSample(), 0.0f);
}

TEST(SamplerTest, ConstructionDefaults) {
  struct Case {
    int channels;
    int expected;
  };
  for (const Case& c : {Case{-3, 1}, Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{6, 6}}) {
    Sampler s(c.channels);
    EXPECT_EQ(s.channels(), c.expected) << c.channels;
    EXPECT_EQ(s.sampleRate(), 44100);
    EXPECT_FLOAT_EQ(s.gain(), 1.0f);
    EXPECT_FALSE(s.isPlaying());
    EXPECT_EQ(s.loopMode, 0);
  }
  Sampler loaded(std::vector<float>(7, 0.1f), 0, 0);  // rate below 1, no buffer frames
  EXPECT_EQ(loaded.sampleRate(), 44100);
  EXPECT_EQ(loaded.sampleCount(), 7);
  EXPECT_EQ(loaded.channels(), 1);
  // Zero buffer frames are raised to one, so the mono buffer holds one sample.
  EXPECT_EQ(loaded.frameBuffer().size(), 1u);
  EXPECT_EQ(Sampler(std::vector<float>(7, 0.1f), 48000, 32).sampleRate(), 48000);
}

TEST(SamplerTest, MixSumsEveryPlayerAndDropsTheFinishedOnes) {
  Sampler three({0.5f, -0.25f, 1.0f}, 44100, 1);
  Sampler one({0.125f}, 44100, 1);
  Sampler idle({0.75f, 0.75f}, 44100, 1);  // never triggered: adds nothing and leaves
  three.trigger(1.0f);
  one.trigger(1.0f);
  std::vector<Sampler*> list = {&three, &idle, &one};
  // Two samples per player are added into one value: 0.5 - 0.25 from three and 0.125 from one,
  // 0.375 in all. three still has a sample left and stays listed; the next call takes its 1.0 and
  // drops it.
  EXPECT_FLOAT_EQ(mixSamplers(list, 2), 0.5f - 0.25f + 0.125f);
  EXPECT_EQ(list, std::vector<Sampler*>{&three});
  EXPECT_FLOAT_EQ(mixSamplers(list, 2), 1.0f);
  EXPECT_TRUE(list.empty());
  EXPECT_FLOAT_EQ(mixSamplers(list, 2), 0.0f);
}

TEST(SamplerTest, ChannelCountChangesOnlyWhereTheLoadedSoundAllows) {
  struct Case {
    bool loaded;
    int request;
    int frames;
    int channels;       // expected
    size_t bufferSize;  // expected
  };
  // An accepted request sizes the buffer to channels * frames, so 4 * 10 = 40. The refused one
  // keeps the single sample from construction.
  const Case cases[] = {
      {true, 2, 0, 1, 1},    // a mono sound refuses a stereo layout; buffer left as it was
      {true, 1, 16, 1, 16},  // the same count is always accepted
      {true, 0, 8, 1, 8},    // at least one channel
      {false, 2, 0, 2, 0},
      {false, 4, 10, 4, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loaded << " " << c.request << " " << c.frames);
    Sampler s = c.loaded ? Sampler(std::vector<float>(100, 0.1f), 44100, 1) : Sampler(1);
    s.setNumChannels(c.request, c.frames);
    EXPECT_EQ(s.channels(), c.channels);
    EXPECT_EQ(s.frameBuffer().size(), c.bufferSize);
  }
}

TEST(LinearRampTest, TableRisesFromZeroToOne) {
  LinearRamp ramp(44100);
  EXPECT_EQ(ramp.pointCount, 44100);
  ASSERT_EQ(ramp.table.size(), 44100u);
  EXPECT_EQ(ramp.table.front(), 0.0f);
  EXPECT_FLOAT_EQ(ramp.table.back(), 1.0f);
  EXPECT_FLOAT_EQ(ramp.table[1], 1.0f / 44099.0f);
  EXPECT_EQ(ramp.position, 0);
  EXPECT_DOUBLE_EQ(ramp.gain, 1.0);
  // Entry i is i / (pointCount - 1), which would be 0 / 0 for a single point; that table holds
  // just 0.
  EXPECT_EQ(LinearRamp(1).table, std::vector<float>{0.0f});
}

TEST(ThreeBandEqStateTest, MasterSettingsGiveTheTwoCoefficientsAndUnityGains) {
  ThreeBandEqState state;
  // Nonzero values beforehand make it visible that the setup clears the filter history.
  state.f1p2 = 3.0;
  state.sdm3 = -1.0;
  InitThreeBandEqState(state, 100, 3500, 8500);
  // Each coefficient is 2 * sin(pi * frequency / 8500): 100 gives 0.073903 and 3500 gives
  // 1.923651.
  EXPECT_NEAR(state.lf, 0.073903, 1e-6);
  EXPECT_NEAR(state.hf, 1.923651, 1e-6);
  EXPECT_EQ(state.f1p2, 0.0);
  EXPECT_EQ(state.sdm3, 0.0);
  EXPECT_EQ(state.lg, 1.0);
  EXPECT_EQ(state.mg, 1.0);
  EXPECT_EQ(state.hg, 1.0);
}

}  // namespace
}  // namespace tw
