/*
 * Renders blocks of fake tracks through the master bus and its PFL bus and compares samples,
 * meters and stored parameters with values worked out by hand. A test fills track buffers in a
 * rig, sets parameters on the bus, then renders; the render helper rebuilds the routed lists and
 * the delay plan before it takes frames from both buses. The bus carries filter, gain and meter
 * state from one block to the next, so tests of settled levels or published meters must render a
 * run of blocks first.
 */
#include "engine/master.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/master_test_rig.h"

namespace tw {
namespace {

using test::MasterRig;
using test::FakeEngineTrack;
using test::RenderMasterBlock;

// The rig is declared before the bus because the bus is built from the address of the rig's song.
// Members are destroyed in reverse order, so the song also outlives the bus.
class MasterTest : public testing::Test {
 protected:
  test::MasterRig rig;
  Master master{&rig.song};
  // Reads the configuration at the moment of the call, so a test that changes framesPerBuffer gets
  // the new length from then on.
  size_t frames() const { return static_cast<size_t>(rig.config.framesPerBuffer); }
};

TEST_F(MasterTest, SilentSessionGivesExactSilenceAndFloorMeters) {
  // Eight blocks of 256 frames make 2048, two full meter windows of 1024, so the floor values
  // below are read after the meters had the chance to publish.
  for (int block = 0; block < 8; ++block) {
    const test::RenderedBlock out = RenderMasterBlock(master, rig);
    for (size_t f = 0; f < out.left.size(); ++f) {
      ASSERT_EQ(out.left[f], 0.0f);
      ASSERT_EQ(out.right[f], 0.0f);
      ASSERT_EQ(out.pflLeft[f], 0.0f);
    }
  }
  for (size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(master.rmsDb[c].load(), -90.0f);
    EXPECT_EQ(master.peakDb[c].load(), -90.0f);
    EXPECT_EQ(master.masterMeters.rms[c].load(), 0.0f);
  }
  EXPECT_EQ(master.slowestPluginSlot.load(), -1);
}

// The level is picked by id minus 1000, but only for tracks of type 3. Id 1001 with type 3 takes
// levels[1] and gives 0.4 x 0.5 = 0.2, while the same id with type 0 stays at 0.4. Id 1004 lies
// past the four levels and passes at unity.
TEST_F(MasterTest, RoutedTracksAreScaledByTheirReturnLevel) {
  struct Case {
    const char* name;
    int id;
    int type;
    float expected;  // of a 0.4 signal with return levels {0.25, 0.5, 0.75, 0.1}
  };
  const Case cases[] = {
      {"audio track", 7, 0, 0.4f},
      {"return 1000", 1000, 3, 0.1f},
      {"return 1001", 1001, 3, 0.2f},
      {"return 1003", 1003, 3, 0.04f},
      {"return 1004 at unity", 1004, 3, 0.4f},
      {"audio track with a return id", 1001, 0, 0.4f},
  };
  const float levels[] = {0.25f, 0.5f, 0.75f, 0.1f};
  for (int i = 0; i < 4; ++i) master.setReturnLevel(i, levels[i]);
  for (const Case& c : cases) {
    // The bus is shared by the cases and sums its tracks, so the track of the case before must go
    // or its level would be added to this one.
    rig.clear();
    test::Fill(rig.add(c.id, c.type), frames(), 0.4f, 0.4f);
    const test::RenderedBlock out = RenderMasterBlock(master, rig);
    EXPECT_NEAR(out.left[5], c.expected, 1e-6f) << c.name;
    EXPECT_NEAR(out.right[frames() - 1], c.expected, 1e-6f) << c.name;
  }
}

// Levels are held to 0..1. A value that is not finite leaves the stored one alone: index 3 is
// never set to a finite value here, so the 1.0 read back is its default. An index outside 0..3 is
// ignored on writing and reads as 0.
TEST_F(MasterTest, ReturnLevelsAreClampedAndBadValuesIgnored) {
  struct Case {
    int index;
    float value;
    float stored;  // read back from index (or 0 outside 0..3)
  };
  const Case cases[] = {
      {0, 0.3f, 0.3f}, {1, 1.5f, 1.0f}, {2, -0.5f, 0.0f}, {3, NAN, 1.0f}, {3, INFINITY, 1.0f}, {4, 0.5f, 0.0f},
      {-1, 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    master.setReturnLevel(c.index, c.value);
    EXPECT_FLOAT_EQ(master.getReturnLevel(c.index), c.stored) << c.index << " " << c.value;
  }
}

// A track with a single buffer feeds that buffer to both sides at full level, with no halving:
// left is 0.3 + 0.1 = 0.4 and right is 0.3 - 0.1 = 0.2.
TEST_F(MasterTest, MonoTrackIsMixedIntoBothChannels) {
  FakeEngineTrack& mono = rig.add(1);
  mono.post = {std::vector<float>(frames(), 0.3f)};
  test::Fill(rig.add(2), frames(), 0.1f, -0.1f);
  const test::RenderedBlock out = RenderMasterBlock(master, rig);
  EXPECT_NEAR(out.left[0], 0.4f, 1e-6f);
  EXPECT_NEAR(out.right[0], 0.2f, 1e-6f);
}

// Indexes 0 and 1 are switches that turn on from 0.5 upwards, 2 and 3 are shelf gains held to
// -24..24 dB, 4 is the low frequency held to 20..1000 Hz and 5 the high frequency held to
// 1000..20000 Hz.
TEST_F(MasterTest, CutParametersAreClampedWhenStored) {
  struct Case {
    int index;
    float value;
    float stored;
  };
  const Case cases[] = {
      {0, 0.7f, 1.0f},   {0, 0.49f, 0.0f},    {1, 0.5f, 1.0f},      {2, -40.0f, -24.0f},
      {3, 30.0f, 24.0f}, {4, 5.0f, 20.0f},    {4, 5000.0f, 1000.0f}, {5, 30000.0f, 20000.0f},
      {5, 10.0f, 1000.0f},
  };
  for (const Case& c : cases) {
    master.set_cut_param(c.index, c.value);
    EXPECT_FLOAT_EQ(master.get_cut_param(c.index), c.stored) << c.index << " " << c.value;
  }
  // A good value goes in first, so the check shows that NaN leaves 300 in place instead of falling
  // back to a default or a limit.
  master.set_cut_param(4, 300.0f);
  master.set_cut_param(4, NAN);
  master.set_cut_param(6, 1.0f);
  EXPECT_FLOAT_EQ(master.get_cut_param(4), 300.0f);
  EXPECT_EQ(master.get_cut_param(6), 0.0f);
  // Defaults of a new bus.
  Master fresh(&rig.song);
  // Both shelves start switched off with 0 dB of gain, at 80 Hz and 12000 Hz.
  const float defaults[] = {0, 0, 0, 0, 80, 12000};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(fresh.get_cut_param(i), defaults[i]) << i;
}

// Renders noise through the high shelf at a given high-cut frequency.
std::vector<float> HighShelfNoise(double rate, float hiCut) {
  // A rig and bus of its own for each call keep filter state from leaking between the renders that
  // are compared.
  test::MasterRig rig;
  rig.config.rate = rate;
  Master master(&rig.song);
  master.set_cut_param(1, 1.0f);
  master.set_cut_param(3, -24.0f);
  master.set_cut_param(5, hiCut);
  // With the limiter off, the shelf is the stage whose effect the compared samples show.
  master.set_soft_limiter_enabled(false);
  FakeEngineTrack& t = rig.add(1);
  // The fixed seed gives every call the same noise, so any difference between two results comes
  // from the rate or the frequency.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> out;
  for (int block = 0; block < 4; ++block) {
    // The 256 has to match the rig's block length, since the render reads that many frames from
    // these buffers.
    t.post = {std::vector<float>(256), std::vector<float>(256)};
    for (float& v : t.post[0]) v = noise(rng);
    t.post[1] = t.post[0];
    const test::RenderedBlock b = RenderMasterBlock(master, rig);
    out.insert(out.end(), b.left.begin(), b.left.end());
  }
  return out;
}

TEST(MasterCutFilterTest, HighCutAboveTheRateLimitIsUsedAtThatLimit) {
  // 20000 and 19900 Hz both lie above 0.45 x 44100 = 19845 Hz, so they filter alike at 44100 Hz; at
  // 96000 Hz the limit is 20000 Hz and they differ.
  EXPECT_EQ(HighShelfNoise(44100, 20000.0f), HighShelfNoise(44100, 19900.0f));
  // Here 0.45 x 96000 = 43200 Hz lies above the 20000 Hz that the parameter itself allows, so both
  // frequencies are used as given.
  EXPECT_NE(HighShelfNoise(96000, 20000.0f), HighShelfNoise(96000, 19900.0f));
  // The shelf does cut: the output differs from the shelf switched off.
  EXPECT_NE(HighShelfNoise(44100, 5000.0f), HighShelfNoise(44100, 19900.0f));
}

TEST_F(MasterTest, LowShelfCutRemovesSteadyLevel) {
  master.set_cut_param(0, 1.0f);
  master.set_cut_param(2, -24.0f);
  master.set_cut_param(4, 200.0f);
  test::Fill(rig.add(1), frames(), 0.5f, 0.5f);
  test::RenderedBlock out;
  // Only the last of the 200 blocks is kept. They add up to 51200 frames, a little over a second
  // at 48000 Hz, which gives the filter and its gain time to settle near 0.5 x 0.063 = 0.0315.
  for (int block = 0; block < 200; ++block) out = RenderMasterBlock(master, rig);
  // A steady level is all low band: it leaves at -24 dB once the gain has settled.
  EXPECT_NEAR(out.left.back(), 0.5f * std::pow(10.0f, -24.0f / 20.0f), 2e-3f);
}

// Between threshold T and ceiling the limiter follows a smooth curve, with w = (|x| - T) / gap and
// output T + gap x w^2 (3 - 2w), and the sign is put back afterwards. At or below T samples pass
// unchanged, and from the ceiling on they stay at 0.99.
TEST_F(MasterTest, SoftLimiterBoundsPeaksAboveTheEffectiveThreshold) {
  // Threshold and ceiling equal: the bus keeps a 0.0005 gap, so the threshold acts at 0.9895.
  master.softLimiterThreshold.store(0.99f);
  master.softLimiterCeiling.store(0.99f);
  struct Case {
    float in;
    float out;
  };
  const float T = 0.9895f;
  const Case cases[] = {
      {2.0f, 0.99f},
      {-2.0f, -0.99f},
      {0.99f, 0.99f},
      {0.5f, 0.5f},
      {T, T},
      {T + 0.000125f, T + 0.0005f * 0.15625f},  // w = 0.25: w^2 (3 - 2w) = 0.15625
      {-(T + 0.000125f), -(T + 0.0005f * 0.15625f)},
  };
  FakeEngineTrack& t = rig.add(1);
  for (const Case& c : cases) {
    test::Fill(t, frames(), c.in, c.in);
    const test::RenderedBlock out = RenderMasterBlock(master, rig);
    // The tolerance is tight enough to see the curve: at w = 0.25 it gives T + 0.000078, whereas
    // an unshaped sample would be T + 0.000125.
    EXPECT_NEAR(out.left[3], c.out, 2e-6f) << c.in;
  }
  // Switched off, the limiter lets a level of 2.0 through without clipping it.
  master.set_soft_limiter_enabled(false);
  test::Fill(t, frames(), 2.0f, 2.0f);
  EXPECT_FLOAT_EQ(RenderMasterBlock(master, rig).left[3], 2.0f);
}

// PFL on takes a plain track off the master and sends its pre buffer to the PFL bus, while a track
// routed to PFL sends its post buffer there. A return track with PFL on reaches neither bus. A
// track fed from the master output is left out of both, which keeps the bus from feeding itself.
TEST_F(MasterTest, TracksReachTheBusTheirRouteAndPflFlagChoose) {
  struct Case {
    const char* name;
    int type;
    EngineOutputRoute route;
    bool pfl;
    bool active;
    int internalInputMode;
    bool onMaster;
    bool onPfl;
  };
  const Case cases[] = {
      {"plain track", 0, EngineOutputRoute::kMaster, false, true, 0, true, false},
      {"PFL on", 0, EngineOutputRoute::kMaster, true, true, 0, false, true},
      {"routed to pfl", 0, EngineOutputRoute::kPfl, false, true, 0, false, true},
      {"routed elsewhere", 0, EngineOutputRoute::kOther, false, true, 0, false, false},
      {"return track with PFL on", 3, EngineOutputRoute::kMaster, true, true, 0, false, false},
      {"inactive", 0, EngineOutputRoute::kMaster, false, false, 0, false, false},
      {"fed from the master output", 0, EngineOutputRoute::kMaster, false, true, 2, false, false},
  };
  for (const Case& c : cases) {
    rig.clear();
    FakeEngineTrack& t = rig.add(1, c.type);
    t.route = c.route;
    t.pfl = c.pfl;
    t.active = c.active;
    t.internalInputMode = c.internalInputMode;
    t.post = {std::vector<float>(frames(), 0.25f), std::vector<float>(frames(), 0.25f)};
    // The PFL tap differs from the output, so the test sees which one the PFL bus takes.
    t.pre = {std::vector<float>(frames(), 0.5f), std::vector<float>(frames(), 0.5f)};
    const test::RenderedBlock out = RenderMasterBlock(master, rig);
    EXPECT_FLOAT_EQ(out.left[1], c.onMaster ? 0.25f : 0.0f) << c.name;
    // 0.5 is the pre buffer and 0.25 the post buffer, so a tap taken from the wrong place fails
    // even though the track did reach the PFL bus.
    const float pfl = !c.onPfl ? 0.0f : (c.route == EngineOutputRoute::kPfl ? 0.25f : 0.5f);
    EXPECT_FLOAT_EQ(out.pflLeft[1], pfl) << c.name;
    EXPECT_FLOAT_EQ(out.pflRight[1], pfl) << c.name;
  }
}

TEST_F(MasterTest, PflVolumeScalesThePflBusAndShortBuffersAreSkipped) {
  FakeEngineTrack& t = rig.add(1);
  t.pfl = true;
  test::Fill(t, frames(), 0.5f, 0.25f);
  FakeEngineTrack& shortOne = rig.add(2);
  shortOne.pfl = true;
  // One channel of three frames: it adds 1.0 x 0.5 to both sides at frame 1 and nothing at frame
  // 10, where the longer track must still sound alone.
  shortOne.pre = {std::vector<float>(3, 1.0f)};
  master.pflVolume.store(0.5);
  const test::RenderedBlock out = RenderMasterBlock(master, rig);
  EXPECT_FLOAT_EQ(out.pflLeft[1], 0.25f + 0.5f);
  EXPECT_FLOAT_EQ(out.pflRight[1], 0.125f + 0.5f);
  EXPECT_FLOAT_EQ(out.pflLeft[10], 0.25f);
  EXPECT_FLOAT_EQ(out.pflRight[10], 0.125f);
}

TEST_F(MasterTest, MetersPublishEvery1024FramesAndResetToTheFloor) {
  test::Fill(rig.add(1), frames(), 0.5f, -0.25f);
  // Three blocks are 768 frames, short of the window; the fourth brings the count to exactly 1024
  // and publishes.
  for (int block = 0; block < 3; ++block) RenderMasterBlock(master, rig);
  EXPECT_EQ(master.rmsDb[0].load(), -90.0f) << "published before 1024 frames";
  RenderMasterBlock(master, rig);
  EXPECT_NEAR(master.masterMeters.rms[0].load(), 0.5f, 1e-6f);
  // The right channel holds -0.25, so the positive reading shows that the peak is taken from the
  // magnitude.
  EXPECT_NEAR(master.masterMeters.peak[1].load(), 0.25f, 1e-6f);
  EXPECT_NEAR(master.rmsDb[0].load(), 20.0f * std::log10(0.5f), 1e-4f);
  EXPECT_NEAR(master.peakDb[1].load(), 20.0f * std::log10(0.25f), 1e-4f);
  EXPECT_NEAR(master.maxRms[0].load(), 0.5, 1e-6);

  master.reset_meters();
  EXPECT_EQ(master.rmsDb[0].load(), -90.0f);
  EXPECT_EQ(master.peakDb[1].load(), -90.0f);
  EXPECT_EQ(master.maxRms[0].load(), 0.0);
  // The accumulators restart too: a half window after the reset publishes nothing.
  RenderMasterBlock(master, rig);
  RenderMasterBlock(master, rig);
  EXPECT_EQ(master.rmsDb[0].load(), -90.0f);
}

// The block render takes both buses a block at a time: every sample and meter must be what the
// frame-by-frame buses give.
TEST_F(MasterTest, BlockAtATimeGivesTheFrameByFrameSamplesAndMeters) {
  MasterRig blockRig;
  Master blockMaster{&blockRig.song};
  std::mt19937 rng(41);
  // Levels up to 1.2 pass full scale, so the comparison covers loud peaks as well as small
  // samples.
  std::uniform_real_distribution<float> level(-1.2f, 1.2f);
  auto noise = [&] {
    std::vector<float> v(frames());
    for (float& x : v) x = level(rng);
    return v;
  };
  // Both rigs receive copies of the same buffers. Calling noise() once per rig would advance the
  // generator and give them different input.
  const EngineBufferSet routed = {noise(), noise()};
  const EngineBufferSet listened = {noise(), noise()};
  for (MasterRig* r : {&rig, &blockRig}) {
    r->add(1).post = routed;
    FakeEngineTrack& pfl = r->add(2);
    pfl.pfl = true;
    pfl.pre = listened;
  }
  master.pflVolume.store(0.75);
  blockMaster.pflVolume.store(0.75);
  // Nine blocks are 2304 frames, enough for two meter windows with 256 frames left over in the
  // third. The sequence stays at 0 for both buses.
  for (int block = 0; block < 9; ++block) {
    const test::RenderedBlock frameByFrame = RenderMasterBlock(master, rig);
    const test::RenderedBlock atOnce = test::RenderMasterBlockAtOnce(blockMaster, blockRig);
    ASSERT_EQ(atOnce.left, frameByFrame.left) << block;
    ASSERT_EQ(atOnce.right, frameByFrame.right) << block;
    ASSERT_EQ(atOnce.pflLeft, frameByFrame.pflLeft) << block;
    ASSERT_EQ(atOnce.pflRight, frameByFrame.pflRight) << block;
  }
  for (size_t c = 0; c < 2; ++c) {
    // Guards the equalities that follow: two meters that had never published would agree at zero
    // and prove nothing.
    EXPECT_NE(master.masterMeters.rms[c].load(), 0.0f);
    EXPECT_EQ(blockMaster.masterMeters.rms[c].load(), master.masterMeters.rms[c].load());
    EXPECT_EQ(blockMaster.masterMeters.peak[c].load(), master.masterMeters.peak[c].load());
    EXPECT_EQ(blockMaster.pflMeters.rms[c].load(), master.pflMeters.rms[c].load());
    EXPECT_EQ(blockMaster.pflMeters.peak[c].load(), master.pflMeters.peak[c].load());
    EXPECT_EQ(blockMaster.rmsDb[c].load(), master.rmsDb[c].load());
    EXPECT_EQ(blockMaster.maxRms[c].load(), master.maxRms[c].load());
  }
}

TEST_F(MasterTest, OutputChannelsReachTheTracksRoutedToTheMaster) {
  FakeEngineTrack& toMaster = rig.add(1);
  FakeEngineTrack& toPfl = rig.add(2);
  toPfl.route = EngineOutputRoute::kPfl;
  toPfl.outputChannels = {6, 7};
  // The bus passes its channels on to tracks already in the song, but only to those routed to the
  // master; the PFL track keeps 6 and 7.
  master.set_outChs({2, 3});
  EXPECT_EQ(toMaster.outputChannels, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(toPfl.outputChannels, (std::vector<int32_t>{6, 7}));
  EXPECT_EQ(master.master_out_channel(0), 2);
  EXPECT_EQ(master.master_out_channel(1), 3);
  EXPECT_TRUE(master.ready.load());

  // A list of one channel does not make a stereo pair, so even channel 0 reads as -1.
  master.set_outChs({4});
  EXPECT_EQ(master.master_out_channel(0), -1);
  master.set_pfl_outChs({8, 9, 10});
  EXPECT_EQ(master.pfl_out_channel(1), 9);
  EXPECT_EQ(master.get_pfl_outChs(), (std::vector<int32_t>{8, 9, 10}));
}

TEST_F(MasterTest, BlockLongerThanTheBusBuffersRendersSilence) {
  test::Fill(rig.add(1), 10000, 0.5f, 0.5f);
  // The whole block is dropped, not cut to the part that would fit, which is why frame 0 is
  // checked as well as the last one.
  rig.config.framesPerBuffer = 10000;  // the device changed after the bus was built
  const test::RenderedBlock out = RenderMasterBlock(master, rig);
  EXPECT_EQ(out.left[0], 0.0f);
  EXPECT_EQ(out.left[9999], 0.0f);
  rig.config.framesPerBuffer = 4096;  // a longer block that still fits
  test::Fill(*rig.tracks.back(), 4096, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(RenderMasterBlock(master, rig).left[4095], 0.5f);
}

TEST_F(MasterTest, NotReadyBusIsSilentAndDoesNotMeter) {
  test::Fill(rig.add(1), frames(), 0.5f, 0.5f);
  master.ready.store(false);
  // Five blocks are 1280 frames, so a bus that still metered would have published by now.
  for (int block = 0; block < 5; ++block) {
    const test::RenderedBlock out = RenderMasterBlock(master, rig);
    ASSERT_EQ(out.left[0], 0.0f);
    ASSERT_EQ(out.pflLeft[0], 0.0f);
  }
  EXPECT_EQ(master.rmsDb[0].load(), -90.0f);
}

TEST(MasterWithoutSongTest, RendersSilence) {
  Master master(nullptr);
  // Starting from 1 makes the zeros below proof that silence is written and the buffer is not just
  // left as it was.
  float out[2] = {1, 1};
  master.process(out, 0);
  EXPECT_EQ(out[0], 0.0f);
  master.processPfl(out, 0);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(master.get_pdc_mode(), 0);
}

}  // namespace
}  // namespace tw
