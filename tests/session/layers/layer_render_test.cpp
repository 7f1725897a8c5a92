/*
 * These tests render a layer through a test rig and compare each output frame with a value worked
 * out from the clip's samples. Many clips are ramps, so an output value is itself a clip position
 * and a wrong loop, jump or rate shows as a wrong number. The parameterised fixture repeats its
 * tests at several sample rates and block sizes, while the others fix the rate and block their
 * numbers depend on. The block-mix tests play two layers from one clip, one mixed by block and one
 * rendered by frame, and demand equal floats. Warp tests publish a negated copy of the clip, so
 * the sign tells which source was heard.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/warp/layer_warp_render_publication.h"
#include "session/layer_block_driver.h"
#include "records/session_modes.h"

namespace tw {
namespace {

struct RenderConfig {
  double rate;
  int block;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter when a
// test fails, so it must stay in the same namespace as RenderConfig.
std::ostream& operator<<(std::ostream& os, const RenderConfig& c) { return os << c.rate << "Hz/" << c.block; }

// A mono clip whose sample i holds i, so every output frame names the clip frame it came from.
std::vector<float> Ramp(int frames) {
  std::vector<float> v(static_cast<size_t>(frames));
  // A float holds whole numbers exactly up to 16777216, far above the longest ramp used here
  // (96000 frames), so the conversion loses nothing and exact comparisons are fair.
  for (int i = 0; i < frames; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i);
  return v;
}

class LayerRenderTest : public testing::TestWithParam<RenderConfig> {
 protected:
  // GoogleTest builds a new fixture for each test, so tempo, track feedback and layers set by one
  // test cannot reach the next.
  void SetUp() override { rig = std::make_unique<test::LayerRig>(GetParam().rate, GetParam().block, 0); }

  // Renders `frames` frames in engine blocks (the last one shorter when needed).
  void Render(Layer* layer, int frames) {
    int done = 0;
    while (done < frames) {
      // At a block of 512, a request for 700 frames becomes 512 and then 188. Tests that change
      // the layer between two calls therefore get the change at exactly the frame they count to.
      const int n = std::min(GetParam().block, frames - done);
      rig->render_block(layer, static_cast<uint64_t>(n), left, right);
      done += n;
    }
  }

  std::unique_ptr<test::LayerRig> rig;
  // render_block appends to these, so an index is the frame count since the last clear. A test
  // that starts a second pass clears both first, or its expected values would be compared with the
  // first pass.
  std::vector<float> left, right;
};

TEST_P(LayerRenderTest, LoopCrossesTheLoopPointWithoutADroppedOrRepeatedFrame) {
  const int n = 1000;
  Layer* layer = rig->play_clip(rig->make_clip(Ramp(n), 1, GetParam().rate));
  // 3017 frames cross the loop point three times, at 1000, 2000 and 3000, and end 17 frames into
  // the fourth pass.
  Render(layer, 3 * n + 17);
  ASSERT_EQ(left.size(), static_cast<size_t>(3 * n + 17));
  for (size_t k = 0; k < left.size(); ++k) {
    ASSERT_FLOAT_EQ(left[k], static_cast<float>(k % n)) << "frame " << k;
    ASSERT_FLOAT_EQ(right[k], left[k]);
  }
  EXPECT_TRUE(layer->playing);
}

TEST_P(LayerRenderTest, StereoSineLoopsWithoutAClick) {
  // 8 whole cycles in the loop: a seamless loop never steps further than the sine's own slope.
  const int n = 2048;
  std::vector<float> s(static_cast<size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    const double x = std::sin(2.0 * std::numbers::pi * 8.0 * i / n);
    s[static_cast<size_t>(2 * i)] = static_cast<float>(x);
    // The right channel is the left one negated, so swapped channels or a mix down to mono would
    // fail the check below.
    s[static_cast<size_t>(2 * i + 1)] = static_cast<float>(-x);
  }
  Layer* layer = rig->play_clip(rig->make_clip(s, 2, GetParam().rate));
  Render(layer, 3 * n);
  // The steepest step of the sine is 2 * pi * 8 / 2048, about 0.0245 per frame; the extra one
  // percent leaves room for float rounding. The step from frame 2047 back to 0 has the same slope,
  // so the wrap must meet the same limit.
  const double maxStep = 2.0 * std::numbers::pi * 8.0 / n * 1.01;
  for (size_t k = 1; k < left.size(); ++k) {
    ASSERT_LE(std::fabs(left[k] - left[k - 1]), maxStep) << "frame " << k;
    ASSERT_FLOAT_EQ(right[k], -left[k]);
  }
}

TEST_P(LayerRenderTest, OneShotPlaysItsRegionOnceThenStopsAtItsStart) {
  Layer* layer = rig->play_clip(rig->make_clip(Ramp(1000), 1, GetParam().rate));
  layer->PlayMode = 0;
  layer->set_start_point(100.0f);
  // The end point is inclusive: 100 to 599 is 500 frames, so output frame 499 is the last with
  // sound and frame 500 is the first silent one.
  layer->set_end_point(599.0f);
  layer->set_play_start(100.0f);
  // The layer was already started by play_clip, so the head has to be sent to the new play start
  // before rendering.
  layer->reset_position();
  Render(layer, 700);
  for (size_t k = 0; k < 500; ++k) ASSERT_FLOAT_EQ(left[k], static_cast<float>(100 + k)) << k;
  for (size_t k = 500; k < left.size(); ++k) ASSERT_FLOAT_EQ(left[k], 0.0f) << k;
  EXPECT_FALSE(layer->playing);
  // A finished one-shot leaves its head back at the play start, with the pass count at zero,
  // rather than at the end of the region.
  EXPECT_FLOAT_EQ(layer->playhead, 100.0f);
  EXPECT_EQ(layer->loopIndex, 0);
}

TEST_P(LayerRenderTest, FadesShapeTheRegionEdges) {
  const int n = 4000;
  // With a clip of ones the output is the fade gain itself. Exactly one pass is rendered, so no
  // second fade-in mixes into the check.
  Layer* layer = rig->play_clip(rig->make_clip(std::vector<float>(n, 1.0f), 1, GetParam().rate));
  layer->FadeIn = 441;
  layer->FadeOut = 300;
  Render(layer, n);
  EXPECT_FLOAT_EQ(left[0], 0.0f);
  for (int k = 0; k < n; ++k) {
    double want = 1.0;
    // The two fades are not mirror images. The fade-in begins at 0 and reaches 1 at frame 441,
    // while the fade-out is still 1 at frame 3700 and ends at 1/300 on frame 3999, not at zero.
    if (k < 441) want = k / 441.0;
    if (k > n - 300) want *= (n - k) / 300.0;
    ASSERT_NEAR(left[static_cast<size_t>(k)], want, 1e-5) << k;
  }
}

TEST_P(LayerRenderTest, ReversedLoopRunsBackwardsAndReversedOneShotStopsAtTheStart) {
  const int n = 500;
  Layer* layer = rig->play_clip(rig->make_clip(Ramp(n), 1, GetParam().rate));
  layer->Reverse = true;
  // Reset after setting Reverse, so that the head starts from the far end: frame 0 gives 499,
  // frame 499 gives 0, and frame 500 wraps to 499 again.
  layer->reset_position();
  Render(layer, 2 * n + 10);
  for (size_t k = 0; k < left.size(); ++k) ASSERT_FLOAT_EQ(left[k], static_cast<float>(n - 1 - static_cast<int>(k % n))) << k;

  left.clear();
  right.clear();
  layer->PlayMode = 0;
  layer->reset_position();
  Render(layer, n + 10);
  for (int k = 0; k < n; ++k) ASSERT_FLOAT_EQ(left[static_cast<size_t>(k)], static_cast<float>(n - 1 - k)) << k;
  EXPECT_FLOAT_EQ(left[static_cast<size_t>(n)], 0.0f);
  EXPECT_FALSE(layer->playing);
}

TEST_P(LayerRenderTest, ReverseSyncReturnsToTheForwardPositionWithARamp) {
  const int n = 5000;
  Layer* layer = rig->play_clip(rig->make_clip(Ramp(n), 1, GetParam().rate));
  // With this mode on, turning Reverse off puts the layer where it would be had it never been
  // reversed, instead of going on from the reversed head.
  layer->ReverseSyncMode.store(1);
  Render(layer, 300);
  layer->Reverse = true;
  Render(layer, 200);
  EXPECT_LT(left.back(), 300.0f);  // played backwards from where it was
  // The head went forward to 300 and then back for 200 frames, to about 100. The forward position
  // is now 500, so the turn has to cover a jump of about 400.
  layer->Reverse = false;
  Render(layer, 300);
  // After the 96-frame ramp the layer plays exactly where it would have been going forward.
  for (size_t k = 500 + 96; k < 800; ++k) ASSERT_FLOAT_EQ(left[k], static_cast<float>(k)) << k;
  // The ramp starts from the last reversed frame, so the jump is spread over 96 frames.
  EXPECT_LT(std::fabs(left[500] - left[499]), 500.0f / 96.0f * 2.0f);
}

TEST_P(LayerRenderTest, TempoFollowPlaysAtSongOverOriginalTempo) {
  const int n = 3000;
  Layer* layer = rig->play_clip(rig->make_clip(Ramp(n), 1, GetParam().rate));
  // The clip counts as 120 BPM, so 90 gives a rate of 0.75 and 2000 output frames reach clip frame
  // 1500, short of the loop point. Positions between frames are interpolated, which on a ramp
  // gives the fractional position itself.
  rig->song->metro->set_bpm(90.0f, 1.0f);
  Render(layer, 2000);
  EXPECT_DOUBLE_EQ(layer->playRate, 0.75);
  EXPECT_FALSE(layer->stretchActive);
  for (size_t k = 0; k < left.size(); ++k) ASSERT_NEAR(left[k], 0.75 * static_cast<double>(k), 1e-2) << k;
}

TEST_P(LayerRenderTest, ClipAtAnotherRateIsResampledByTheRateRatio) {
  // The clip has half the engine's rate, so each output frame moves half a clip frame and 1000
  // output frames use 500 of the 4000.
  Layer* layer = rig->play_clip(rig->make_clip(Ramp(4000), 1, GetParam().rate * 0.5));
  Render(layer, 1000);
  EXPECT_DOUBLE_EQ(layer->rateRatio, 0.5);
  for (size_t k = 0; k < left.size(); ++k) ASSERT_NEAR(left[k], 0.5 * static_cast<double>(k), 1e-3) << k;
}

TEST_P(LayerRenderTest, SnapshotReportsThePhaseOfTheHead) {
  const int n = 4000;
  Layer* layer = rig->play_clip(rig->make_clip(Ramp(n), 1, GetParam().rate));
  Render(layer, 1000);
  // The head has moved since the last block was prepared. Preparing one more, without rendering
  // it, brings the snapshot up to frame 1000 of 4000, a phase of 0.25.
  layer->prepare_block(99, true);
  LayerPlaybackSnapshot s;
  ASSERT_TRUE(layer->read_audio_playback_snapshot(s));
  EXPECT_NEAR(s.phase01, 1000.0 / n, 1e-6);
  EXPECT_EQ(s.transportEpoch, rig->song->transportResetSerial.load());
  EXPECT_EQ(s.phaseRevision, layer->get_phase_revision());
  EXPECT_DOUBLE_EQ(s.rangeStart01, 0.0);
  EXPECT_DOUBLE_EQ(s.rangeEnd01, 1.0);
  // Clip length in seconds times two beats per second: at 44100 Hz, 4000 frames are about 0.0907
  // s, or 0.181 beats.
  const double loopBeats = n / GetParam().rate * 120.0 / 60.0;
  EXPECT_NEAR(s.loopBeats, loopBeats, 1e-9);
  EXPECT_FALSE(s.warpTargetValid);
}

TEST_P(LayerRenderTest, FeedbackDecaysUnlessTheCounterIsOff) {
  const int n = 2000;
  AudioClip* clip = rig->make_clip(std::vector<float>(n, 1.0f), 1, GetParam().rate);
  // Feedback belongs to the track and is set before either layer plays. It stays at 0.5 for the
  // second layer too, which must hold its level through its counter alone.
  rig->track->feedback = 0.5f;
  Layer* decaying = rig->play_clip(clip);
  Render(decaying, n);
  EXPECT_LT(left.back(), 1.0f);
  // The expected level is read from the layer's own counter: 0.5 raised to the counter's value at
  // the end of the pass.
  EXPECT_NEAR(left.back(), std::pow(0.5, decaying->FeedbackCounter), 1e-6);
  left.clear();
  right.clear();
  Layer* steady = rig->play_clip(clip);
  // A counter of -1 turns the decay off; the gain is set to 1 as well, so the pass starts from
  // full level.
  steady->FeedbackCounter = -1.0f;
  steady->feedbackGain = 1.0f;
  Render(steady, n);
  EXPECT_FLOAT_EQ(left.back(), 1.0f);
}

TEST_P(LayerRenderTest, PlayStartOutsideTheRegionPlaysAPreRoll) {
  Layer* layer = rig->play_clip(rig->make_clip(Ramp(1000), 1, GetParam().rate));
  layer->set_start_point(400.0f);
  layer->set_end_point(599.0f);
  layer->set_play_start(300.0f);  // before the region: into it, then the region loops
  layer->reset_position();
  ASSERT_EQ(layer->StartMode.load(), 2);
  Render(layer, 500);
  for (size_t k = 0; k < 100; ++k) ASSERT_FLOAT_EQ(left[k], static_cast<float>(300 + k)) << k;
  // The 100 pre-roll frames are heard once. After them the 200-frame region repeats, so output
  // frame 300 is clip frame 400 again, not 300.
  for (size_t k = 100; k < 500; ++k) ASSERT_FLOAT_EQ(left[k], static_cast<float>(400 + (k - 100) % 200)) << k;

  left.clear();
  right.clear();
  layer->PlayMode = 0;
  layer->set_play_start(900.0f);  // after the region, one-shot: to the clip end, then stop
  layer->reset_position();
  Render(layer, 150);
  for (size_t k = 0; k < 100; ++k) ASSERT_FLOAT_EQ(left[k], static_cast<float>(900 + k)) << k;
  EXPECT_FLOAT_EQ(left[100], 0.0f);
  EXPECT_FALSE(layer->playing);
}

// The track's block mix must add exactly what the frame render gives, weighted as the track
// weights it, across loop points, one-shot ends, fades and mute, at rates whose heads step
// exactly (1, 0.75, 1.5, 0.5) and at one whose heads do not (125 / 120).
TEST_P(LayerRenderTest, BlockMixAddsExactlyTheFrameRender) {
  // One clip layout and mix setting to compare. The song tempo sets the head's step against 120
  // BPM, so 60 gives 0.5 and 180 gives 1.5.
  struct Case {
    const char* name;
    int channels;
    bool oneShot;
    int fadeIn, fadeOut;
    bool mute;
    float gain, panLeft, panRight;
    float songBpm;
  };
  const Case cases[] = {
      {"stereo loop", 2, false, 0, 0, false, 1.0f, 1.0f, 1.0f, 120.0f},
      {"mono loop weighted", 1, false, 0, 0, false, 0.7f, 0.3f, 0.9f, 120.0f},
      {"stereo one-shot", 2, true, 0, 0, false, 0.5f, 0.8f, 0.6f, 120.0f},
      {"fades", 2, false, 300, 211, false, 0.9f, 0.5f, 0.5f, 120.0f},
      {"muted", 1, false, 0, 0, true, 1.0f, 1.0f, 1.0f, 120.0f},
      {"stereo loop at three quarters", 2, false, 0, 0, false, 0.8f, 0.4f, 0.7f, 90.0f},
      {"stereo loop off the step grid", 2, false, 0, 0, false, 0.8f, 0.4f, 0.7f, 125.0f},
      {"mono fades at one and a half", 1, false, 300, 211, false, 0.9f, 0.5f, 0.5f, 180.0f},
      {"three channels one-shot at half speed", 3, true, 0, 0, false, 0.6f, 0.9f, 0.2f, 60.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig->song->metro->set_bpm(c.songBpm, 1.0f);
    const int n = 1237;
    std::vector<float> samples(static_cast<size_t>(n * c.channels));
    // The sine runs over the interleaved index, so neighbouring channels hold different values and
    // reading the wrong channel breaks the exact match.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.013f * static_cast<float>(i)) + 0.25f;
    AudioClip* clip = rig->make_clip(samples, c.channels, GetParam().rate);
    Layer* byFrame = rig->play_clip(clip);
    Layer* byBlock = rig->play_clip(clip);
    for (Layer* l : {byFrame, byBlock}) {
      l->PlayMode = c.oneShot ? 0 : 1;
      l->FadeIn = c.fadeIn;
      l->FadeOut = c.fadeOut;
      l->Mute = c.mute;
      // The region is 40 to 1234 in a clip of frames 0 to 1236. It stops short of both clip ends,
      // so running past a region edge would read real, different samples instead of silence.
      l->set_start_point(40.0f);
      l->set_end_point(static_cast<float>(n - 3));
      l->set_play_start(40.0f);
      l->reset_position();
    }
    const auto block = static_cast<uint64_t>(GetParam().block);
    std::vector<float> out0(block), out1(block);
    // The rounding down and the two extra blocks always give more than three clip lengths. Even
    // the half-speed one-shot, which needs 2390 output frames for its 1195-frame region, ends
    // inside the run.
    for (int b = 0; b < 3 * n / GetParam().block + 2; ++b) {
      // Within a case no two prepare calls share a number: block 0 uses 1 and 2, block 1 uses 3
      // and 4.
      byFrame->prepare_block(static_cast<uint64_t>(2 * b + 1), true);
      byBlock->prepare_block(static_cast<uint64_t>(2 * b + 2), true);
      // mix_block adds to what the buffers hold, so they are cleared for each block; otherwise the
      // previous block would be part of the result.
      std::fill(out0.begin(), out0.end(), 0.0f);
      std::fill(out1.begin(), out1.end(), 0.0f);
      byBlock->mix_block(out0.data(), out1.data(), block, c.gain, c.panLeft, c.panRight, c.channels < 2);
      for (uint64_t i = 0; i < block; ++i) {
        float left = 0.0f, right = 0.0f;
        byFrame->render_frame(left, right);
        // Float products depend on grouping, and the check is for equality. Gain is applied before
        // pan on both sides, as in the mix; multiplying gain and pan together first could round
        // differently and fail.
        const float want0 = 0.0f + left * c.gain * c.panLeft;
        // A mono layer feeds its left sample to both outputs. With two or more channels the right
        // output takes the frame's own right sample.
        const float want1 = 0.0f + c.panRight * (c.channels < 2 ? left * c.gain : right * c.gain);
        ASSERT_EQ(out0[i], want0) << "block " << b << " frame " << i;
        ASSERT_EQ(out1[i], want1) << "block " << b << " frame " << i;
      }
      // This loop drives the layers itself instead of using render_block, so it also has to move
      // the rig on, once per block and after both layers have used that block.
      rig->advance(GetParam().block);
    }
    // Equal samples are not enough: the two paths must also leave the same state behind, or the
    // next block would start from different places.
    EXPECT_EQ(byBlock->playing, byFrame->playing);
    EXPECT_EQ(byBlock->playhead, byFrame->playhead);
    EXPECT_EQ(byBlock->loopIndex, byFrame->loopIndex);
    EXPECT_EQ(byFrame->playing, !c.oneShot);
    // Both layers go before the next case, so that each case runs with its own pair alone in the
    // cell.
    rig->cell->remove_layer(byFrame);
    rig->cell->remove_layer(byBlock);
  }
  rig->song->metro->set_bpm(120.0f, 1.0f);
}

// The same for the frame modes off the plain path, whose choice the block mix makes once per
// block and again only after a frame that changes it (a stop, the pre-roll's end, a reverse-sync
// turn and its de-click ramp).
TEST_P(LayerRenderTest, BlockMixAddsExactlyTheFrameRenderInEveryMode) {
  // setup runs once per layer before the head is reset. beforeBlock, when not null, runs ahead of
  // each block to change the layer while it plays. Both are plain function pointers, so the
  // lambdas must not capture anything.
  struct Case {
    const char* name;
    void (*setup)(Layer*);
    void (*beforeBlock)(Layer*, int block);
    float feedback;
  };
  const Case cases[] = {
      {"reverse loop", [](Layer* l) { l->Reverse = true; }, nullptr, 1.0f},
      {"reverse one-shot",
       [](Layer* l) {
         l->Reverse = true;
         l->PlayMode = 0;
       },
       nullptr, 1.0f},
      {"reverse sync turns",
       [](Layer* l) { l->ReverseSyncMode.store(1); },
       [](Layer* l, int b) {
         // The layer runs reversed in blocks 2 to 4. Both layers get the change before the block
         // is prepared, so they turn on the same frame.
         if (b == 2) l->Reverse = true;
         if (b == 5) l->Reverse = false;
       },
       1.0f},
      {"pre-roll into the region",
       [](Layer* l) {
         l->set_start_point(400.0f);
         l->set_end_point(599.0f);
         l->set_play_start(300.0f);
       },
       nullptr, 1.0f},
      {"pre-roll one-shot after the region",
       [](Layer* l) {
         l->PlayMode = 0;
         l->set_start_point(100.0f);
         l->set_end_point(299.0f);
         // Playback starts past the region and runs to the clip's end: frames 900 to 1236, 337
         // frames in all, and then it stops without entering 100 to 299.
         l->set_play_start(900.0f);
       },
       nullptr, 1.0f},
      {"feedback decay", [](Layer*) {}, nullptr, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = 1237;
    std::vector<float> samples(static_cast<size_t>(n * 2));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.013f * static_cast<float>(i)) + 0.25f;
    AudioClip* clip = rig->make_clip(samples, 2, GetParam().rate);
    rig->track->feedback = c.feedback;
    Layer* byFrame = rig->play_clip(clip);
    Layer* byBlock = rig->play_clip(clip);
    for (Layer* l : {byFrame, byBlock}) {
      c.setup(l);
      // The starting head depends on the direction and play start chosen in setup, so the reset
      // has to come after it.
      l->reset_position();
    }
    const auto block = static_cast<uint64_t>(GetParam().block);
    std::vector<float> out0(block), out1(block);
    for (int b = 0; b < 3 * n / GetParam().block + 2; ++b) {
      if (c.beforeBlock) {
        c.beforeBlock(byFrame, b);
        c.beforeBlock(byBlock, b);
      }
      byFrame->prepare_block(static_cast<uint64_t>(2 * b + 1), true);
      byBlock->prepare_block(static_cast<uint64_t>(2 * b + 2), true);
      std::fill(out0.begin(), out0.end(), 0.0f);
      std::fill(out1.begin(), out1.end(), 0.0f);
      byBlock->mix_block(out0.data(), out1.data(), block, 0.8f, 0.6f, 0.7f, false);
      for (uint64_t i = 0; i < block; ++i) {
        float left = 0.0f, right = 0.0f;
        byFrame->render_frame(left, right);
        // The grouping of the factors matters here too: sample times gain first, then pan, because
        // the comparison is exact.
        ASSERT_EQ(out0[i], 0.0f + left * 0.8f * 0.6f) << "block " << b << " frame " << i;
        ASSERT_EQ(out1[i], 0.0f + 0.7f * (right * 0.8f)) << "block " << b << " frame " << i;
      }
      rig->advance(GetParam().block);
    }
    EXPECT_EQ(byBlock->playing, byFrame->playing);
    EXPECT_EQ(byBlock->playhead, byFrame->playhead);
    EXPECT_EQ(byBlock->loopIndex, byFrame->loopIndex);
    rig->track->feedback = 1.0f;
    rig->cell->remove_layer(byFrame);
    rig->cell->remove_layer(byBlock);
  }
}

// Every parameterised test runs at each of these pairs. A block of 333 puts edges where powers of
// two do not: three blocks end at frame 999, so a 1000-frame loop wraps after the first frame of
// the fourth.
INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, LayerRenderTest,
                         testing::Values(RenderConfig{44100, 512}, RenderConfig{48000, 256},
                                         RenderConfig{96000, 1024}, RenderConfig{44100, 333}));

// The expectations of these tests are worked out for 48000 Hz and 256-frame blocks, so the rig is
// fixed.
class LayerRenderSingleTest : public testing::Test {
 protected:
  test::LayerRig rig{48000, 256, 0};
  std::vector<float> left, right;
};

TEST_F(LayerRenderSingleTest, StretcherRunsOutsideTheToleranceBandWithHysteresis) {
  Layer* layer = rig.play_clip(rig.make_clip(Ramp(48000), 1, 48000));
  layer->set_time_stretch_enabled(true);
  ASSERT_TRUE(layer->stretcher.ready());
  // The same ratio, 1.0015, is tried twice: here with the stretcher off, where it must stay off,
  // and later with it on, where it must stay on. Turning on therefore needs a larger deviation
  // than staying on.
  rig.song->metro->set_bpm(120.0f * 1.0015f, 1.0f);
  rig.render_block(layer, 256, left, right);
  EXPECT_FALSE(layer->stretchActive);  // 0.0015 is inside the band for a stretcher that was off

  rig.song->metro->set_bpm(90.0f, 1.0f);
  rig.render_block(layer, 256, left, right);
  EXPECT_TRUE(layer->stretchActive);
  EXPECT_DOUBLE_EQ(layer->stretcher.factor(), 0.75);
  EXPECT_GE(layer->stretcher.count(), 256u);  // one engine buffer ready ahead

  rig.song->metro->set_bpm(120.0f * 1.0015f, 1.0f);
  rig.render_block(layer, 256, left, right);
  EXPECT_TRUE(layer->stretchActive);  // ... and outside it for one that was on

  // A deviation of 0.0005 is inside the narrower band as well, so a running stretcher now stops.
  rig.song->metro->set_bpm(120.0f * 1.0005f, 1.0f);
  rig.render_block(layer, 256, left, right);
  EXPECT_FALSE(layer->stretchActive);
}

TEST_F(LayerRenderSingleTest, StretchedPlaybackKeepsPitchAndLevel) {
  // A 480 Hz sine played at 0.75 of its tempo through the stretcher stays a 480 Hz sine.
  const int n = 48000;
  std::vector<float> s(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 480.0 * i / 48000.0));
  Layer* layer = rig.play_clip(rig.make_clip(s, 1, 48000));
  layer->set_time_stretch_enabled(true);
  rig.song->metro->set_bpm(90.0f, 1.0f);
  // 60 blocks are 15360 output frames, which at 0.75 use about 11520 clip frames. The 48000-frame
  // clip does not loop, so no wrap disturbs the count.
  for (int b = 0; b < 60; ++b) rig.render_block(layer, 256, left, right);
  // Skip the start-up, then count zero crossings over a whole number of periods.
  const size_t from = 4096, len = 4800;
  int crossings = 0;
  double peak = 0.0;
  for (size_t k = from + 1; k < from + len; ++k) {
    // Zero counts as positive, so a sample of exactly zero between a negative and a positive one
    // gives one crossing, not two.
    if ((left[k - 1] < 0.0f) != (left[k] < 0.0f)) ++crossings;
    peak = std::max(peak, static_cast<double>(std::fabs(left[k])));
    ASSERT_TRUE(std::isfinite(left[k]));
  }
  // Plain resampling would lower the tone to 360 Hz, which is 36 periods and about 72 crossings,
  // well outside the tolerance around 96.
  EXPECT_NEAR(crossings, 2 * 48, 4);  // 48 periods in 4800 frames
  EXPECT_GT(peak, 0.25);
  EXPECT_LT(peak, 1.5);
}

TEST(LayerRenderPhaseLockTest, PhaseLockedLayerFollowsTheBarPhase) {
  test::LayerRig locked(48000, 256, 1);
  std::vector<float> left, right;
  const int n = 96000;  // one bar at 120 BPM
  Layer* layer = locked.play_clip(locked.make_clip(Ramp(n), 1, 48000));
  layer->recording = true;
  // The bar position is a quarter of the way into the 96000-frame bar. A phase-locked layer must
  // start at clip frame 24000, although its own head has not played anything yet.
  locked.set_bar_position(3, 24000);
  locked.render_block(layer, 256, left, right);
  EXPECT_TRUE(layer->phaseLocked);
  for (size_t k = 0; k < 256; ++k) ASSERT_NEAR(left[k], 24000.0 + static_cast<double>(k), 0.05) << k;
}

// Publishes for `layer` a render of its whole n-frame mono clip at unity rate and 120 BPM whose
// samples are the clip's ramp, negated; `songTempo` is the song tempo it was made for.
void PublishNegatedRender(Layer* layer, int n, double songTempo = 120.0) {
  auto render = std::make_unique<warp::LayerWarpPublishedRender>();
  auto publication = layer->get_warp_publication();
  // The render has to carry the generation being asked for now, so callers switch warp on before
  // they call this helper.
  render->generation = publication->requestedGeneration();
  render->clipIdentity = layer->clip;
  // Ties the render to the current source. After refresh_warp_source this key is out of date, and
  // the layer goes back to the clip.
  render->sourceKey = layer->warpSourceGeneration.load();
  render->songTempo = songTempo;
  render->outputSampleRate = 48000;
  render->main.channels = 1;
  render->main.frames = n;
  for (int i = 0; i < n; ++i) render->main.samples.push_back(-static_cast<float>(i));
  // One segment maps output frames 0 to n onto the same clip frames at rate 1, so output position
  // and clip position are equal.
  render->main.segments.segments.push_back({0, n, 0.0, static_cast<double>(n), 1.0});
  render->main.segments.outputFrames = n;
  render->main.segments.rangeStart = 0;
  render->main.segments.rangeEnd = n;
  // At 120 BPM a second holds two beats, so 2000 frames at 48000 Hz are about 0.083 beats.
  render->main.segments.contentBeats = n / 48000.0 * 2.0;
  render->main.segments.unityRate = true;
  // The publication takes ownership and render is empty afterwards. A failure here leaves only
  // this helper; the calling test goes on and fails in its own checks.
  ASSERT_TRUE(publication->publish(std::move(render)));
}

TEST_F(LayerRenderSingleTest, PublishedWarpRenderReplacesTheClip) {
  const int n = 2000;
  Layer* layer = rig.play_clip(rig.make_clip(Ramp(n), 1, 48000));
  ASSERT_TRUE(layer->set_warp_state(true, {}));
  PublishNegatedRender(layer, n);
  auto publication = layer->get_warp_publication();
  // 12 blocks are 3072 frames, so the render also has to carry on across its loop point at 2000.
  for (int b = 0; b < 12; ++b) rig.render_block(layer, 256, left, right);
  for (size_t k = 0; k < left.size(); ++k) ASSERT_NEAR(left[k], -static_cast<double>(k % n), 1e-3) << k;
  LayerPlaybackSnapshot s;
  ASSERT_TRUE(layer->read_audio_playback_snapshot(s));
  EXPECT_TRUE(s.warpTargetValid);
  EXPECT_EQ(s.warpGeneration, publication->requestedGeneration());

  // A render of an older source generation is never played.
  layer->refresh_warp_source();
  left.clear();
  right.clear();
  rig.render_block(layer, 256, left, right);
  // The published render holds zero or negative values, so a value well above zero can only come
  // from the clip.
  EXPECT_GE(left[10], 0.0f);
}

// In quantize mode 3 a warped render fits only the song tempo it was made for. One that no
// longer fits (the tempo moved on) or never did (it was made for another tempo) keeps the layer
// on the render from where the head is, instead of falling back to the clip mid-loop.
TEST(LayerRenderStaleWarpTest, AStaleRenderPlaysOnFromTheHead) {
  struct Case {
    const char* name;
    int publishBlock;         // the render is published before this block
    double renderSongTempo;   // the song tempo it was made for
    double songTempoFromFour;  // the song tempo from block 4 on
  };
  const Case cases[] = {
      {"goes stale while followed", 0, 120.0, 126.0},
      {"arrives stale mid-loop", 5, 126.0, 120.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LayerRig rig(48000, 256, QuantizeMode::kRandomLength);
    const int n = 2000;
    Layer* layer = rig.play_clip(rig.make_clip(Ramp(n), 1, 48000));
    ASSERT_TRUE(layer->set_warp_state(true, {}));
    std::vector<float> left, right;
    for (int b = 0; b < 16; ++b) {
      if (b == c.publishBlock) PublishNegatedRender(layer, n, c.renderSongTempo);
      // In the first case the tempo moves to 126 at frame 1024. The second case sets 120 again,
      // which changes nothing; there the mismatch comes from the render made for 126.
      if (b == 4) rig.song->metro->set_bpm(static_cast<float>(c.songTempoFromFour), 1.0f);
      rig.render_block(layer, 256, left, right);
    }
    // The clip plays at rate 1 before the render arrives; the render then takes over at the
    // same place in the loop and carries on across the loop point.
    const size_t publishedAt = static_cast<size_t>(c.publishBlock) * 256;
    for (size_t k = 0; k < left.size(); ++k) {
      const double place = static_cast<double>(k % n);
      // The position advances by one per frame throughout, even after the tempo has moved to 126.
      // In the second case the sign flips at frame 1280, with no jump in the position.
      ASSERT_NEAR(left[k], k < publishedAt ? place : -place, 1e-3) << k;
    }
    LayerPlaybackSnapshot s;
    ASSERT_TRUE(layer->read_audio_playback_snapshot(s));
    EXPECT_TRUE(s.warpTargetValid);
  }
}

TEST_F(LayerRenderSingleTest, AMovedPlayheadIsTakenOnlyBeyondTwoFrames) {
  Layer* layer = rig.play_clip(rig.make_clip(Ramp(1000), 1, 48000));
  layer->prepare_block(1, true);
  float l = 0.0f, r = 0.0f;
  for (int i = 0; i < 100; ++i) layer->render_frame(l, r);
  // After 100 frames the head is at 100, so 103 is more than two away and is taken. That frame
  // moves the head to 104, and the 106 written next is exactly two away, which is not enough.
  layer->playhead = 103.0f;  // moved by 3: the render follows
  layer->render_frame(l, r);
  EXPECT_FLOAT_EQ(l, 103.0f);
  layer->playhead = 106.0f;  // moved by 2: the double head stays
  layer->render_frame(l, r);
  EXPECT_FLOAT_EQ(l, 104.0f);
}

TEST(LayerRenderPhaseLockTest, ModeTwoRegionOfFourBarsPlaysOneBarPerPass) {
  test::LayerRig rig(8000, 256, 2);
  const int bar = 16000;  // 120 BPM at 8000 Hz
  Layer* layer = rig.play_clip(rig.make_clip(Ramp(4 * bar), 1, 8000));
  layer->set_original_bars(4.0);
  layer->recording = true;
  std::vector<float> left, right;
  std::vector<int> passes;
  // 312 blocks are 79872 frames, just under five bars. This reaches the fifth bar, where the pass
  // index must be back at 0.
  for (int b = 0; b < 5 * bar / 256; ++b) {
    rig.render_block(layer, 256, left, right);
    // The index is read after each block and only changes are stored, so the list shows the order
    // of passes, not their length.
    if (passes.empty() || passes.back() != layer->loopIndex) passes.push_back(layer->loopIndex);
  }
  EXPECT_EQ(passes, (std::vector<int>{0, 1, 2, 3, 0}));
  EXPECT_NEAR(layer->regionBars, 4.0f, 1e-6f);
  for (int k : {0, 1, 2, 3, 4}) {
    // Ten frames into each bar. For the fifth bar this is output frame 64010, which must give clip
    // frame 10 again.
    const size_t frame = static_cast<size_t>(k) * bar + 10;
    EXPECT_NEAR(left[frame], static_cast<double>((k % 4) * bar + 10), 0.05) << k;
  }
}

TEST_F(LayerRenderSingleTest, WarpLeadInPlaysThePreRoll) {
  AudioClip* clip = rig.make_clip(Ramp(1000), 1, 48000);
  Layer* layer = rig.play_clip(clip);
  layer->set_start_point(400.0f);
  layer->set_end_point(599.0f);
  layer->set_play_start(300.0f);
  ASSERT_TRUE(layer->set_warp_state(true, {}));
  layer->reset_position();
  auto render = std::make_unique<warp::LayerWarpPublishedRender>();
  auto publication = layer->get_warp_publication();
  render->generation = publication->requestedGeneration();
  render->clipIdentity = clip;
  render->sourceKey = layer->warpSourceGeneration.load();
  render->outputSampleRate = 48000;
  render->leadIn.channels = 1;
  render->leadIn.frames = 100;
  // Just the lead-in is filled, with negated clip frames 300 to 399. The main part stays empty, so
  // the region that follows is expected from the clip, with positive values.
  for (int i = 0; i < 100; ++i) render->leadIn.samples.push_back(-static_cast<float>(300 + i));
  // Output frames 0 to 100 stand for clip frames 300 to 400 at rate 1, the stretch between the
  // play start and the region start.
  render->leadIn.segments.segments.push_back({0, 100, 300.0, 400.0, 1.0});
  render->leadIn.segments.outputFrames = 100;
  render->leadIn.segments.rangeStart = 300;
  render->leadIn.segments.rangeEnd = 400;
  ASSERT_TRUE(publication->publish(std::move(render)));
  for (int b = 0; b < 2; ++b) rig.render_block(layer, 256, left, right);
  for (size_t k = 0; k < 100; ++k) ASSERT_NEAR(left[k], -(300.0 + static_cast<double>(k)), 1e-3) << k;
  for (size_t k = 100; k < 300; ++k) ASSERT_FLOAT_EQ(left[k], static_cast<float>(400 + (k - 100) % 200)) << k;
}

// The read-ahead hint for a layer's next block: the run from the head and, past a looping
// layer's loop point, the run from its region's start, never outside the clip's samples.
TEST(LayerReadAheadTest, SpansFollowTheNextBlockAcrossTheLoopPointInsideTheClip) {
  struct Span {
    size_t frame, frames;
  };
  struct Case {
    const char* name;
    int channels;
    float startPoint, endPoint;  // EndPoint -1: the whole clip
    bool loops;
    float head;
    // The runs in order, in frames. At a loop point the second run is what is left of the 258 plus
    // two more: from 900, 100 frames reach the clip's end and 258 - 100 + 2 = 160 follow. A
    // one-shot has no second run, and its first is cut at the clip's end, not the region's.
    std::vector<Span> expected;
  };
  // 1000-frame clips, 256-frame blocks at the clip's own rate: a block reads 258 frames.
  const Case cases[] = {
      {"mid-clip", 1, 0.0f, -1.0f, true, 100.0f, {{100, 258}}},
      {"mid-clip stereo", 2, 0.0f, -1.0f, true, 100.0f, {{100, 258}}},
      {"across the clip's loop point", 1, 0.0f, -1.0f, true, 900.0f, {{900, 100}, {0, 160}}},
      {"across the loop point stereo", 2, 0.0f, -1.0f, true, 900.0f, {{900, 100}, {0, 160}}},
      {"one-shot at the clip's end", 1, 0.0f, -1.0f, false, 900.0f, {{900, 100}}},
      {"last frame", 2, 0.0f, -1.0f, true, 999.0f, {{999, 1}, {0, 259}}},
      {"across a region's loop point", 1, 200.0f, 599.0f, true, 500.0f, {{500, 100}, {200, 160}}},
      {"one-shot region", 1, 200.0f, 599.0f, false, 500.0f, {{500, 258}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LayerRig rig(48000, 256, 0);
    // The samples stay zero because the test compares addresses and lengths, not sound.
    std::vector<float> samples(static_cast<size_t>(1000 * c.channels));
    Layer* layer = rig.play_clip(rig.make_clip(std::move(samples), c.channels, 48000));
    layer->PlayMode = c.loops ? 1 : 0;
    layer->StartPoint = c.startPoint;
    layer->EndPoint = c.endPoint;
    layer->prepare_block(1, true);
    // The head is placed after the block is prepared, so that the hint is worked out from this
    // position.
    layer->playhead = c.head;
    Layer::SampleSpan spans[2];
    const int count = layer->next_block_spans(256, spans);
    ASSERT_EQ(count, static_cast<int>(c.expected.size()));
    const float* x = layer->clip->samples.data();
    const auto ch = static_cast<size_t>(c.channels);
    for (int k = 0; k < count; ++k) {
      EXPECT_EQ(spans[k].begin, x + c.expected[static_cast<size_t>(k)].frame * ch) << "span " << k;
      // Spans count floats, not frames: in stereo, frame 900 begins at sample 1800 and 100 frames
      // are 200 samples.
      EXPECT_EQ(spans[k].count, c.expected[static_cast<size_t>(k)].frames * ch) << "span " << k;
      EXPECT_LE(spans[k].begin + spans[k].count, x + layer->clip->samples.size()) << "span " << k;
    }
    // A stopped layer reads nothing in the next block, so it must give no spans, even with its
    // head inside the clip.
    layer->playing = false;
    EXPECT_EQ(layer->next_block_spans(256, spans), 0);
  }
}

}  // namespace
}  // namespace tw
