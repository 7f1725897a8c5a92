/*
 * Renders blocks through one track on a scripted audio device and compares the resulting samples,
 * meters and counters with values worked out by hand. A test sets the device input and the track's
 * controls, renders one or more blocks, then reads the device output or the track's own buffers.
 * The parameterised tests repeat this for several sample rates and block lengths, so their loops
 * count frames rather than blocks. The plain tests at the end fix their own shape because they
 * depend on particular lengths or track types.
 */
#include "session/tracks/track_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "runtime/preferences.h"
#include "engine/master.h"
#include "session/layers/layer.h"
#include "session/tracks/track.h"
#include "session/track_block_rig.h"

namespace tw {
namespace {

using test::kBlockShapes;
using test::ScriptedPlugin;
using test::TrackBlockRig;

// Style 1 passes only the input and style 2 only the playback. Style 0 mixes both by the monitor
// level while it is active; when inactive it cuts the input and scales the playback by the level
// only if the audio flag is set, as 0.25 against 1 shows.
TEST(TrackGainLawTest, MonitorCurvesAndPanLaws) {
  struct Case {
    int style;
    bool autoActive;
    float mon;
    int curve;
    bool audio;
    float input, playback;
  };
  // At the middle level curve 1 gives both sides the square root of 0.5, about 0.707, curve 0
  // gives 0.5 and curve 2 gives 1. At level 0 all three agree on full input and no playback.
  const float r = std::sqrt(0.5f);
  const Case cases[] = {
      {0, true, 0.5f, 1, true, r, r},          {0, true, 0.5f, 0, true, 0.5f, 0.5f},
      {0, true, 0.5f, 2, true, 1.0f, 1.0f},    {0, true, 0.0f, 0, true, 1.0f, 0.0f},
      {0, true, 0.0f, 1, true, 1.0f, 0.0f},    {0, true, 0.0f, 2, true, 1.0f, 0.0f},
      {0, false, 0.25f, 0, true, 0.0f, 0.25f}, {0, false, 0.25f, 0, false, 0.0f, 1.0f},
      {1, false, 0.5f, 1, true, 1.0f, 0.0f},   {2, true, 0.5f, 1, true, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    auto [in, play] = ComputeMonitorGains(c.style, c.autoActive, c.mon, c.curve, c.audio);
    EXPECT_NEAR(in, c.input, 1e-5f) << c.style << " " << c.mon << " curve " << c.curve;
    EXPECT_NEAR(play, c.playback, 1e-5f) << c.style << " " << c.mon << " curve " << c.curve;
  }
  // A NaN pan under law 0 still gives finite gains, half to each side. Law 2 is the balance law: 7
  // is treated as fully right, and 0.25 gives the right side 2 x 0.25 = 0.5.
  EXPECT_EQ(ComputePanGains(NAN, 0), (std::pair<float, float>{0.5f, 0.5f}));
  EXPECT_EQ(ComputePanGains(7.0f, 2), (std::pair<float, float>{0.0f, 1.0f}));
  EXPECT_EQ(ComputePanGains(0.25f, 2), (std::pair<float, float>{1.0f, 0.5f}));
}

class TrackProcessTest : public testing::TestWithParam<test::BlockShape> {
 protected:
  TrackBlockRig rig{GetParam().rate, GetParam().frames};
};

TEST_P(TrackProcessTest, ArmedInputIsMonitoredByTheMixCurve) {
  // Starting from a snapshot changes the one field and keeps the other preferences. Curve 1 at
  // level 0.5 scales the input by about 0.707, so 0.5 should come out near 0.354.
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.monMixCurve = 1;
  ApplyRuntimePreferences(prefs);
  rig.audio.setInput({0.5f}, rig.frames);
  rig.track->set_armed(true);
  rig.track->set_monitor_style(0);
  rig.track->set_monitor_level(0.5f);
  rig.block();
  EXPECT_TRUE(rig.track->inputMonitored.load());
  // One mapped input feeds both sides.
  EXPECT_NEAR(rig.out(0, 0), 0.5f * std::sqrt(0.5f), 1e-5f);
  EXPECT_NEAR(rig.last(1), 0.5f * std::sqrt(0.5f), 1e-5f);

  rig.track->set_monitor_style(2);  // playback only: the input is never added
  rig.block();
  EXPECT_FALSE(rig.track->inputMonitored.load());
  EXPECT_EQ(rig.last(0), 0.0f);
}

TEST_P(TrackProcessTest, MetersCloseEvery1024FramesWhateverTheBlock) {
  rig.audio.setInput({0.5f, 0.25f}, rig.frames);
  rig.track->set_inChs({0, 1});
  rig.track->set_monitor_style(1);
  int rendered = 0;
  // Renders every block that ends before frame 1024, then one more that reaches it. With 256-frame
  // blocks that is three blocks in the loop, 768 frames, and the fourth closes the window.
  while (rendered + rig.frames < 1024) {
    rig.block();
    rendered += rig.frames;
    ASSERT_EQ(rig.track->get_rms_vol_l(), 0.0f) << "window closed early after " << rendered;
  }
  rig.block();
  // The input is constant, so its RMS and its peak both equal its level.
  EXPECT_NEAR(rig.track->get_rms_vol_l(), 0.5f, 1e-4f);
  EXPECT_NEAR(rig.track->get_rms_vol_r(), 0.25f, 1e-4f);
  EXPECT_NEAR(rig.track->get_peak_l(), 0.5f, 1e-6f);
  EXPECT_NEAR(rig.track->maxRmsL.load(), 0.5f, 1e-4f);
}

// Each published meter window holds exactly what the track put out in it, also across the
// point where the track falls silent mid-window and in the silent windows after it; a boosted
// EQ keeps ringing into the silence and is metered with it.
TEST_P(TrackProcessTest, MetersMatchTheTracksOutputAcrossAFallIntoSilence) {
  for (const bool boostedEq : {false, true}) {
    SCOPED_TRACE(boostedEq ? "boosted EQ" : "flat EQ");
    // A local rig replaces the fixture's, so the second pass starts with fresh meters and filter
    // state.
    TrackBlockRig r(GetParam().rate, GetParam().frames);
    r.audio.setInput({0.5f, -0.25f}, r.frames);
    r.track->set_inChs({0, 1});
    r.track->set_monitor_style(1);
    if (boostedEq) {
      ASSERT_TRUE(r.track->set_eq_band(0, 1.0f));
    }
    // With 256-frame blocks this is 1500 / 256 + 1 = 6 blocks, so sound stops at frame 1536,
    // inside the window from 1024 to 2047.
    const int soundBlocks = 1500 / r.frames + 1;  // the sound stops inside the second window
    double sumL = 0.0, sumR = 0.0;
    float peakL = 0.0f, peakR = 0.0f;
    double maxRmsL = 0.0;
    int inWindow = 0, windows = 0;
    for (int b = 0; windows < 5; ++b) {
      if (b == soundBlocks) r.track->set_monitor_style(2);  // input off: nothing plays any more
      r.block();
      // The first silent frame tells the passes apart: a flat EQ gives exact zero at once, while a
      // boosted one still rings from its filter state.
      if (b == soundBlocks) {
        EXPECT_EQ(r.out(0, 0) != 0.0f, boostedEq);
      }
      bool closed = false;
      for (int i = 0; i < r.frames; ++i) {
        const float a = r.out(0, static_cast<size_t>(i)), c = r.out(1, static_cast<size_t>(i));
        // The reference is summed from the device output frame by frame, so it does not depend on
        // how the track splits its blocks into windows.
        sumL += static_cast<double>(a) * a;
        sumR += static_cast<double>(c) * c;
        peakL = std::max(peakL, std::fabs(a));
        peakR = std::max(peakR, std::fabs(c));
        // A window can end in the middle of a block; the frames after its 1024th already belong to
        // the next sum.
        if (++inWindow < 1024) continue;
        // The meters are read after the whole block, so a second window closing in it would have
        // overwritten the values of the first.
        ASSERT_FALSE(closed);  // blocks are shorter than a window
        closed = true;
        ++windows;
        const double rmsL = std::sqrt(sumL / 1024.0), rmsR = std::sqrt(sumR / 1024.0);
        maxRmsL = std::max(maxRmsL, rmsL);
        EXPECT_NEAR(r.track->get_rms_vol_l(), rmsL, 1e-5 + rmsL * 1e-4) << "window " << windows;
        EXPECT_NEAR(r.track->get_rms_vol_r(), rmsR, 1e-5 + rmsR * 1e-4) << "window " << windows;
        // The peak is one of the output samples, so it is compared exactly, while the RMS needs a
        // tolerance for rounding.
        EXPECT_EQ(r.track->get_peak_l(), peakL) << "window " << windows;
        EXPECT_EQ(r.track->get_peak_r(), peakR) << "window " << windows;
        sumL = sumR = 0.0;
        peakL = peakR = 0.0f;
        inWindow = 0;
      }
    }
    EXPECT_NEAR(r.track->maxRmsL.load(), maxRmsL, 1e-5 + maxRmsL * 1e-4);
  }
}

TEST_P(TrackProcessTest, AStopFadesTheJumpOutOverThreeMilliseconds) {
  rig.audio.setInput({0.5f}, rig.frames);
  rig.track->set_monitor_style(1);
  // Sound must be playing before the input drops, so that there is a jump from 0.5 to 0 to fade.
  rig.blocks(2);
  rig.audio.setInput({0.0f}, rig.frames);
  rig.track->note_discontinuity();
  rig.track->note_discontinuity();  // two stops before the next block: one ramp
  // Three milliseconds in frames, kept between 1 and 512: 144 at 48000 Hz, and 132.3 rounded to
  // 132 at 44100 Hz.
  const int ramp = std::clamp(static_cast<int>(std::lround(GetParam().rate * 0.003)), 1, 512);
  std::vector<float> left;
  // The ramp may span several short blocks, so output is collected until it covers the ramp and
  // two frames more.
  while (static_cast<int>(left.size()) < ramp + 2) {
    rig.block();
    for (int i = 0; i < rig.frames; ++i) left.push_back(rig.out(0, static_cast<size_t>(i)));
  }
  // The first frame still has the old level, the ramp then may not rise, and the frame just after
  // it is exact zero. A ramp restarted or lengthened by the second note would still be sounding
  // there.
  EXPECT_NEAR(left[0], 0.5f, 1e-6f);
  for (int i = 1; i < ramp; ++i) ASSERT_LE(left[static_cast<size_t>(i)], left[static_cast<size_t>(i - 1)]) << i;
  EXPECT_EQ(left[static_cast<size_t>(ramp)], 0.0f);
  EXPECT_EQ(rig.track->declickRemaining, 0);
}

TEST_P(TrackProcessTest, LayersMixMonoToBothSidesAndStereoAsItIs) {
  test::ScopedUiThread ui;
  Layer* mono = rig.addConstantLayer(0.4f, 0.0f, false);
  Layer* stereo = rig.addConstantLayer(0.3f, -0.2f, true);
  stereo->set_pan(0.25f);  // left 1, right 0.5
  rig.blocks(2);
  EXPECT_TRUE(rig.track->isPlaying.load());
  // The mono layer adds 0.4 to both sides. The stereo layer adds 0.3 on the left and -0.2 x 0.5 =
  // -0.1 on the right, giving 0.7 and 0.3.
  EXPECT_NEAR(rig.last(0), 0.4f + 0.3f, 1e-4f);
  EXPECT_NEAR(rig.last(1), 0.4f - 0.2f * 0.5f, 1e-4f);
  // The mute covers only the mono layer; the stereo one falls silent because style 1 has a
  // playback gain of 0.
  mono->Mute = true;
  rig.track->set_monitor_style(1);  // input only: the layers fall silent
  rig.block();
  EXPECT_NEAR(rig.last(0), 0.0f, 1e-6f);
}

TEST_P(TrackProcessTest, MixerKeepsThePreFaderCopyAndAppliesPanGainAndFader) {
  rig.audio.setInput({0.5f}, rig.frames);
  rig.track->set_monitor_style(1);
  ASSERT_TRUE(rig.track->set_pan(0.75f));
  ASSERT_TRUE(rig.track->set_gain(2.0f));
  ASSERT_TRUE(rig.track->set_volume(0.5f));
  rig.block();
  // Pan 0.75 gives left 0.5 and right 1, and gain 2 is applied as well, so the copy holds 0.5 and
  // 1. The fader of 0.5 reaches only the device output, which gets 0.25 on the left.
  EXPECT_NEAR(rig.track->outputBuffer[0].back(), 0.5f * 2.0f * 0.5f, 1e-6f);
  EXPECT_NEAR(rig.track->outputBuffer[1].back(), 0.5f * 2.0f, 1e-6f);
  EXPECT_NEAR(rig.last(0), 0.25f, 1e-6f);
  rig.track->set_muted(true);
  rig.block();
  EXPECT_EQ(rig.last(1), 0.0f);
  // Muting acts after the copy is taken, so the copy keeps its full level.
  EXPECT_NEAR(rig.track->outputBuffer[1].back(), 1.0f, 1e-6f);
}

// Buffers a silent block left empty are not cleared again: every one must still read as silence
// once the track falls silent, loses an output channel or stops monitoring, and sound must come
// back whole.
TEST_P(TrackProcessTest, BuffersStayEmptyAcrossSilentBlocksAndRefillWhenSoundReturns) {
  auto allZero = [&](const std::vector<std::vector<float>>& list) {
    for (const auto& buf : list) {
      if (std::any_of(buf.begin(), buf.end(), [](float v) { return v != 0.0f; })) return false;
    }
    return true;
  };
  rig.audio.setInput({0.5f}, rig.frames);
  rig.track->set_monitor_style(1);
  rig.blocks(2);
  const float sounding = rig.last(0);
  // Shows that the buffers really held sound, without which the zero checks below would prove
  // nothing.
  EXPECT_NE(sounding, 0.0f);
  EXPECT_FALSE(allZero(rig.track->outputBuffer));
  EXPECT_FALSE(allZero(rig.track->inputBuffer));

  rig.track->set_monitor_style(2);  // no input: silence after the de-click ramp
  const int ramp = std::clamp(static_cast<int>(std::lround(GetParam().rate * 0.003)), 1, 512);
  // The division rounds down, so the four extra blocks cover the rest of the ramp and leave some
  // fully silent blocks after it.
  rig.blocks(ramp / rig.frames + 4);
  EXPECT_TRUE(allZero(rig.track->processBuffer));
  EXPECT_TRUE(allZero(rig.track->outputBuffer));
  EXPECT_TRUE(allZero(rig.track->inputBuffer));

  rig.track->set_monitor_style(1);  // sound again, then one output channel only
  rig.block();
  EXPECT_EQ(rig.last(0), sounding);
  rig.track->set_outChs({0});
  ASSERT_EQ(rig.track->engine_output_channel_count(), 1);
  // Both buffers stay allocated with one output channel, so the second must be cleared of the
  // sound from the block before.
  ASSERT_EQ(rig.track->outputBuffer.size(), 2u);
  rig.block();
  EXPECT_NE(rig.track->outputBuffer[0].back(), 0.0f);
  EXPECT_TRUE(allZero({rig.track->outputBuffer[1]}));
}

TEST_P(TrackProcessTest, BuiltInEffectMadeForSmallerBlocksStillProcessesThroughItsSlot) {
  test::ScopedUiThread ui;
  rig.audio.setInput({0.5f}, rig.frames);
  rig.track->set_monitor_style(1);
  // The device size is lowered only during the load and restored before rendering, so the effect
  // is made for 16 frames but the track renders the full block.
  rig.audio.framesPerBuffer = 16;  // the slot makes the effect for a 16-frame device block
  rig.track->loadVSTPluginUtf8("native:gain", 3);
  rig.audio.framesPerBuffer = rig.frames;
  PluginFactory* slot = rig.track->pluginSlots[3];
  ASSERT_NE(slot, nullptr);
  std::shared_ptr<IPlugin> gain = slot->getPlugin();
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(gain->getBlockSize(), 16);
  ASSERT_TRUE(gain->setNativeParameter(0, -6.0));
  rig.blocks(rig.blocksFor(0.3));
  const float expected = 0.5f * static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  // -6 dB is a factor of about 0.501, so 0.5 becomes about 0.251. Checking the first and last
  // frames of a block shows that no part of it went past the effect unprocessed.
  EXPECT_NEAR(rig.out(0, 0), expected, 1e-3f);
  EXPECT_NEAR(rig.last(1), expected, 1e-3f);
}

TEST_P(TrackProcessTest, ChainLatencyAddsUpCapsAndStopsAtAForeignRate) {
  rig.song->master->set_pdc_mode(rig.song->projectSessionGeneration.load(), 1);
  rig.audio.setInput({0.5f}, rig.frames);
  rig.track->set_monitor_style(1);
  auto a = std::make_shared<ScriptedPlugin>(GetParam().rate, rig.frames);
  auto b = std::make_shared<ScriptedPlugin>(GetParam().rate, rig.frames);
  a->latency = 100;
  b->latency = 28;
  rig.adopt(0, a);
  rig.adopt(5, b);
  rig.block();
  // Latencies add up over the filled slots, 100 + 28 = 128. With 8100 in the second the sum is
  // 8200, which is capped at 8193.
  EXPECT_EQ(rig.track->chainLatency.load(), 128);
  b->latency = 8100;
  rig.block();
  EXPECT_EQ(rig.track->chainLatency.load(), 8193);
  // A plug-in running at twice the block's rate makes the chain report -1 instead of a latency.
  auto foreign = std::make_shared<ScriptedPlugin>(GetParam().rate * 2, rig.frames);
  rig.adopt(9, foreign);
  rig.block();
  EXPECT_EQ(rig.track->chainLatency.load(), -1);
  // A plug-in that returns nothing leaves the signal for the next one.
  rig.adopt(9, std::make_shared<ScriptedPlugin>(GetParam().rate, rig.frames));
  a->producesOutput = false;
  b->factor = 0.5f;
  rig.block();
  // The first plug-in returns nothing and the signal passes on unchanged, then the second halves
  // it: 0.5 x 0.5 = 0.25.
  EXPECT_NEAR(rig.last(0), 0.25f, 1e-6f);
}

TEST_P(TrackProcessTest, TrackWithoutInputChannelsCountsAndMonitorsNothing) {
  rig.audio.setInput({0.5f}, rig.frames);
  rig.track->set_monitor_style(1);
  // The list and the copy of it the block render reads are both empty.
  rig.track->inChannels.clear();
  rig.track->inChannelsLiveCount.store(0);
  rig.blocks(3);
  // The counter goes up once for each block rendered without inputs, and the id beside it names
  // the track, here 0.
  EXPECT_EQ(rig.track->noInputChannelsCount.load(), 3);
  EXPECT_EQ(rig.track->noInputChannelsTrackId.load(), 0);
  EXPECT_EQ(rig.last(0), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TrackProcessTest, testing::ValuesIn(kBlockShapes),
                         [](const testing::TestParamInfo<test::BlockShape>& info) {
                           // Test names may hold only letters, digits and underscores, so the rate
                           // is cast to int to lose its decimal point. A rate of 48000 with 256
                           // frames gives 48000Hz_256.
                           return std::to_string(static_cast<int>(info.param.rate)) + "Hz_" +
                                  std::to_string(info.param.frames);
                         });

// Device blocks longer than a built-in effect takes in one call reach it in pieces.
TEST(TrackInsertChainTest, BuiltInEffectProcessesADeviceBlockLongerThanItsLimit) {
  test::ScopedUiThread ui;
  // The length is odd, so pieces of an even size cannot cover it exactly and the last one is
  // shorter. The checks at frame 8192 and at the block's end reach the later pieces.
  TrackBlockRig rig(44100.0, 10001);
  rig.audio.setInput({0.5f}, rig.frames);
  rig.track->set_monitor_style(1);
  rig.audio.framesPerBuffer = 256;
  rig.track->loadVSTPluginUtf8("native:gain", 0);
  rig.audio.framesPerBuffer = rig.frames;
  std::shared_ptr<IPlugin> gain = rig.track->pluginSlots[0]->getPlugin();
  ASSERT_NE(gain, nullptr);
  ASSERT_TRUE(gain->setNativeParameter(0, -12.0));
  rig.blocks(3);
  const float expected = 0.5f * static_cast<float>(std::pow(10.0, -12.0 / 20.0));
  EXPECT_NEAR(rig.out(0, 0), expected, 1e-3f);
  EXPECT_NEAR(rig.out(0, 8192), expected, 1e-3f);
  EXPECT_NEAR(rig.last(1), expected, 1e-3f);
}

// A stopped track keeps its effects running for about two seconds after a tail request.
TEST(TrackInsertChainTest, EffectTailRunsTwoSecondsOfBlocksThenStops) {
  TrackBlockRig rig(48000.0, 480);
  auto effect = std::make_shared<ScriptedPlugin>(48000.0, 480);
  effect->factor = 0.0f;  // marks the blocks it processed: their output is silence
  rig.adopt(0, effect);
  rig.audio.setInput({0.5f}, rig.frames);
  rig.track->set_monitor_style(1);
  rig.block();
  EXPECT_EQ(rig.last(0), 0.0f);  // monitored input: the effect runs
  rig.track->set_monitor_style(2);
  rig.block();
  // Without input or a request the tail counter must rest at 0, because the loop below takes 0 to
  // mean that the tail has ended.
  EXPECT_EQ(rig.track->effectTailBlocks, 0);
  rig.track->request_effect_tail();
  int ran = 0;
  // The bound of 400 is twice the expected count: a tail that does not end leaves ran at 0 and
  // fails the test instead of hanging it.
  for (int i = 0; i < 400; ++i) {
    rig.block();
    if (rig.track->effectTailBlocks == 0) {
      ran = i + 1;
      break;
    }
  }
  EXPECT_EQ(ran, 200);  // 2 s x 48000 / 480
  EXPECT_FALSE(rig.track->effectTailRequest.load());
}

TEST(TrackReturnPathTest, WithoutPluginsAndTheRequirementItStaysSilent) {
  TrackBlockRig rig(48000.0, 256, 3);
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.returnTracksRequireFxToPassAudio = true;
  ApplyRuntimePreferences(prefs);
  std::vector<float> send(256, 0.5f);
  rig.track->feed_return_input(send, {}, 256);
  // Eight blocks of 256 frames are 2048, enough to close a meter window, so the RMS of 0 is a
  // measured value and not one still waiting for its window.
  rig.blocks(8);
  EXPECT_EQ(rig.last(0), 0.0f);
  EXPECT_EQ(rig.track->get_rms_vol_l(), 0.0f);

  prefs.returnTracksRequireFxToPassAudio = false;
  ApplyRuntimePreferences(prefs);
  // The second channel is empty, and the checks below expect the first to feed both sides.
  rig.track->feed_return_input(send, {}, 256);
  rig.block();
  EXPECT_NEAR(rig.last(0), 0.5f, 1e-6f);
  EXPECT_NEAR(rig.last(1), 0.5f, 1e-6f);
}

TEST(TrackProcessGateTest, NothingRendersWhileTheEngineIsNotReadyOrTheTrackInactive) {
  TrackBlockRig rig(48000.0, 256);
  rig.audio.setInput({0.5f}, 256);
  rig.track->set_monitor_style(1);
  rig.audio.ready = false;
  rig.block();
  EXPECT_EQ(rig.last(0), 0.0f);
  rig.audio.ready = true;
  rig.track->set_engine_active(false);
  rig.block();
  EXPECT_EQ(rig.last(0), 0.0f);
  // A skipped block must leave the pass counter even, yet it still counts in processCount: one for
  // the engine not being ready and one for the inactive track.
  EXPECT_EQ(rig.track->renderPassCounter.load() % 2, 0u);
  EXPECT_EQ(rig.track->processCount.load(), 2);
  rig.track->set_engine_active(true);
  // The engine is ready and the track active again, so only the length, 128 against the rig's 256,
  // can keep this call from rendering.
  rig.track->process(128, nullptr, 0);  // a block of another length touches no buffer
  EXPECT_EQ(rig.last(0), 0.0f);
}

}  // namespace
}  // namespace tw
