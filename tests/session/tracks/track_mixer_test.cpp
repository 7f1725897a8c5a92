/*
 * Exercises the mixer side of a track by calling its setters and reading back the fields they
 * leave behind: pan gains, volume, sends, EQ bands, fades and stop flags. Further tests fit the
 * channel lists to a device and copy layers across scenes. The closing part drives plug-in
 * transport requests through a fixture that publishes process-wide hooks and a context before a
 * test and clears them after it, with a scripted plug-in showing what the requests did.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "engine/metro.h"
#include "session/tracks/track_mixer.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/tracks/track_eq.h"
#include "session/track_block_rig.h"

namespace tw {
namespace {

// Each side's gain is twice the distance of the pan from the opposite end, capped at 1, so the
// centre leaves both sides at full level. For p = 0.25 the left gets min(1, 1.5) = 1 and the right
// min(1, 0.5) = 0.5.
TEST(TrackMixerTest, PanUsesTheBalanceLaw) {
  Track t(0, 1, 0);
  struct Case {
    float p, left, right;
  };
  for (const Case& c : {Case{0.5f, 1.0f, 1.0f}, Case{0.25f, 1.0f, 0.5f}, Case{1.0f, 0.0f, 1.0f}, Case{0.0f, 1.0f, 0.0f}}) {
    ASSERT_TRUE(t.set_pan(c.p));
    EXPECT_FLOAT_EQ(t.panGainLeft, c.left) << c.p;
    EXPECT_FLOAT_EQ(t.panGainRight, c.right) << c.p;
  }
}

// Values from a project file or a request: out-of-range values are clamped so that no channel
// is inverted or boosted past its range; non-finite values are refused and change nothing.
TEST(TrackMixerTest, ProjectAndRequestValuesAreClampedAndNonFiniteRefused) {
  Track t(0, 1, 0);
  ASSERT_TRUE(t.set_pan(0.3f));
  ASSERT_TRUE(t.set_volume(0.8f));
  ASSERT_TRUE(t.set_gain(1.5f));
  ASSERT_TRUE(t.set_monitor_level(0.4f));
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    EXPECT_FALSE(t.set_pan(bad));
    EXPECT_FALSE(t.set_volume(bad));
    EXPECT_FALSE(t.set_gain(bad));
    EXPECT_FALSE(t.set_feedback(bad));
    EXPECT_FALSE(t.set_monitor_level(bad));
    EXPECT_FALSE(t.set_eq_band(1, bad));
  }
  // The values accepted before the loop must still stand, and so must the gain derived from the
  // pan: 2 x 0.3 = 0.6.
  EXPECT_FLOAT_EQ(t.pan, 0.3f);
  EXPECT_FLOAT_EQ(t.panGainRight, 0.6f);
  EXPECT_FLOAT_EQ(t.volume.load(), 0.8f);
  EXPECT_FLOAT_EQ(t.gain.load(), 1.5f);
  EXPECT_FLOAT_EQ(t.mon.load(), 0.4f);
  EXPECT_FLOAT_EQ(t.eq[1], 0.0f);

  t.set_pan(-3.0f);
  EXPECT_FLOAT_EQ(t.panGainLeft, 1.0f);
  EXPECT_FLOAT_EQ(t.panGainRight, 0.0f);  // never negative: no inverted channel
  t.set_pan(2.0f);
  EXPECT_FLOAT_EQ(t.panGainLeft, 0.0f);
  t.set_volume(-1.0f);
  EXPECT_FLOAT_EQ(t.volume.load(), 0.0f);
  t.set_volume(1e30f);
  EXPECT_FLOAT_EQ(t.volume.load(), Track::kMaxTrackVolume);
  t.set_gain(-2.0f);
  EXPECT_FLOAT_EQ(t.gain.load(), 0.0f);
  t.set_gain(1e30f);
  EXPECT_FLOAT_EQ(t.gain.load(), Track::kMaxTrackGain);
  t.set_feedback(3.0f);
  EXPECT_FLOAT_EQ(t.feedback, 1.0f);
  t.set_monitor_level(-0.5f);
  EXPECT_FLOAT_EQ(t.mon.load(), 0.0f);
  // A band setting runs up to 1, with 0.5 at 0 dB and 1 at 18 dB, so a request of 4 ends at the
  // top.
  t.set_eq_band(0, 4.0f);
  EXPECT_FLOAT_EQ(t.eq[0], 18.0f);

  // Sends have indexes 0 to 3: index 4 is ignored, 1.7 is clamped to 1, and NaN leaves its send at
  // 0.
  t.set_fx_send(4, 0.5f);
  t.set_fx_send(1, 1.7f);
  t.set_fx_send(2, NAN);
  EXPECT_EQ((std::array<float, 4>{t.fx[0], t.fx[1], t.fx[2], t.fx[3]}), (std::array<float, 4>{0.0f, 1.0f, 0.0f, 0.0f}));

  // A track of type 3 refuses even an in-range monitor level and keeps 0.5, and its quantize mode
  // stays 0.
  Track ret(1000, 1, 0);
  ret.set_type(3);
  EXPECT_FALSE(ret.set_monitor_level(0.1f));
  EXPECT_FLOAT_EQ(ret.mon.load(), 0.5f);
  ret.set_quantize_mode(2);
  EXPECT_EQ(ret.quantizeMode, 0);
}

TEST(TrackMixerTest, EqBandsAreFlatAtZeroAndBoostAtTheirCentre) {
  TrackEq eq(3, 48000.0);
  eq.set_band(0, 160.0, 0.0, 1.0);
  eq.set_band(1, 3400.0, 0.0, 1.0);
  eq.set_band(2, 7500.0, 0.0, 1.0);
  for (int i = 0; i < 100; ++i) ASSERT_NEAR(eq.process_sample(i % 7 * 0.1f), i % 7 * 0.1f, 1e-6f);
  eq.set_band_gain(1, 12.0);
  eq.set_band_gain(5, 12.0);  // ignored
  double peak = 0.0;
  for (int i = 0; i < 48000; ++i) {
    const float y = eq.process_sample(static_cast<float>(std::sin(2.0 * M_PI * 3400.0 * i / 48000.0)));
    // Only the second half of the run counts, so the filter's start-up transient cannot raise the
    // peak.
    if (i > 24000) peak = std::max(peak, static_cast<double>(std::fabs(y)));
  }
  // A 12 dB boost multiplies the amplitude by 10^(12/20), about 3.98, and the test sine has
  // amplitude 1.
  EXPECT_NEAR(peak, std::pow(10.0, 12.0 / 20.0), 0.05);

  Track t(0, 1, 0);
  t.set_eq_band(1, 0.5f);
  EXPECT_FLOAT_EQ(t.eq[1], 0.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(t.eqLeft->bands()[1].gainDb), 0.0f);
  t.set_eq_band(2, 1.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(t.eqRight->bands()[2].gainDb), 18.0f);
}

TEST(TrackMixerTest, AudioReadyFitsChannelsToTheDevice) {
  test::TrackBlockRig rig(48000.0, 128);
  Track* t = rig.track;
  // Inputs 9 and 12 do not exist on a device with 8, so the list falls back to channel 0. Output 1
  // is dropped and output 0 kept.
  rig.audio.inputs = 8;
  rig.audio.outputs = 1;
  t->inChannels = {9, 12};
  t->outChannels = {0, 1};
  t->onAudioReady();
  EXPECT_EQ(t->inChannels, (std::vector<int32_t>{0}));
  EXPECT_EQ(t->outChannels, (std::vector<int32_t>{0}));
  EXPECT_DOUBLE_EQ(t->eqLeft->sample_rate(), 48000.0);
  ASSERT_EQ(t->inputBuffer.size(), 2u);
  EXPECT_EQ(t->inputBuffer[0].size(), 128u);
  rig.audio.framesPerBuffer = 0;
  t->inChannels = {5};
  t->onAudioReady();  // deferred: nothing changes
  EXPECT_EQ(t->inChannels, (std::vector<int32_t>{5}));
}

TEST(TrackMixerTest, AutospreadCopiesEveryLayerIntoEveryOtherCellSharingItsAudio) {
  test::TrackBlockRig rig(48000.0, 128, 0, 0, 3);
  Layer* a = rig.addConstantLayer(0.1f, 0.0f, false);
  Layer* b = rig.addConstantLayer(0.2f, 0.2f, true);
  b->set_pan(0.8f);
  rig.track->set_autospread(true);
  for (int s = 1; s < 3; ++s) {
    std::vector<Layer*> live;
    // Entries may be null or have their slot marked free, so the live ones are gathered first.
    // They must keep the source order, because live[0] is paired with a and live[1] with b.
    for (Layer* l : rig.track->scenes[static_cast<size_t>(s)]->layers) {
      if (l && !l->slotFree) live.push_back(l);
    }
    ASSERT_EQ(live.size(), 2u) << s;
    EXPECT_EQ(live[0]->clip, a->clip);
    EXPECT_EQ(live[1]->clip, b->clip);
    EXPECT_FLOAT_EQ(live[1]->Pan, 0.8f);
    EXPECT_TRUE(live[1]->playing);
  }
}

// The track's fades reach the layers its slots hold and those its slots get later.
TEST(TrackMixerTest, FadesReachEveryLayerAndStopFlagsAreSet) {
  Track t(0, 2, 0);
  // Slot 3 gets its layer before the fades are set and slot 9 after, which covers both ways a
  // layer can receive them.
  for (Scene* s : t.scenes) s->slot_layer(3);
  t.set_fade_in(441);
  t.set_fade_out(7);
  for (Scene* s : t.scenes) s->slot_layer(9);
  for (Scene* s : t.scenes) {
    ASSERT_EQ(std::count(s->layers.begin(), s->layers.end(), nullptr), static_cast<std::ptrdiff_t>(s->layers.size() - 2));
    for (Layer* l : s->layers) {
      if (!l) continue;
      ASSERT_EQ(l->FadeIn, 441);
      ASSERT_EQ(l->FadeOut, 7);
    }
  }
  t.isPlaying.store(true);
  t.mark_stopped();
  EXPECT_TRUE(t.isStopped);
  EXPECT_FALSE(t.isPlaying.load());
  t.note_discontinuity();
  EXPECT_EQ(t.discontinuityCounter.load(), 1);
  t.request_effect_tail();
  EXPECT_TRUE(t.effectTailRequest.load());
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Anything posted to the UI thread lands in this queue; the plug-in transport requests post
// nothing.
std::vector<std::function<void()>> gPosted;

// The hooks and the context are process-wide, and the context holds a pointer to the rig's song.
// TearDown clears them while the fixture's members still exist, so no later test sees a destroyed
// song.
class PluginTransportRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    gPosted.clear();
    RuntimeUiHooks hooks;
    // No thread counts as the UI thread here, so work meant for it would have to go through the
    // post hook and show up in gPosted.
    hooks.isUiThread = [] { return false; };
    hooks.dispatcherPost = [](std::function<void()> fn) { gPosted.push_back(std::move(fn)); };
    PublishRuntimeUiHooks(hooks);
    RuntimeContext context;
    context.song = rig.song.get();
    context.published = true;
    PublishRuntimeContext(context);
    synth->instrument = true;
    synth->transportStop();
    rig.adopt(2, synth);
    rig.song->metro->set_bpm(96.0f, 1.0f);
  }
  void TearDown() override {
    ClearRuntimeContext();
    ClearRuntimeUiHooks();
    gPosted.clear();
  }
  test::TrackBlockRig rig{48000.0, 256};
  std::shared_ptr<test::ScriptedPlugin> synth = std::make_shared<test::ScriptedPlugin>(48000.0, 256);
};

// The requests act at once on the core thread that makes them; what reaches the plug-in
// itself waits for its next block.
TEST_F(PluginTransportRequestTest, StartSetsTheSongTempoAndPlaysAtOnce) {
  requestPluginStart(*rig.track, 2);
  EXPECT_TRUE(synth->isTransportPlaying());
  EXPECT_DOUBLE_EQ(synth->getTempo(), 96.0);
  requestPluginStart(*rig.track, 40);  // no such slot
  requestPluginStart(*rig.track, 3);   // an empty slot
  EXPECT_TRUE(gPosted.empty());
}

TEST_F(PluginTransportRequestTest, StopReleasesAStoppedTracksInstrumentAtOnce) {
  synth->transportPlay();
  rig.track->isStopped = true;
  requestPluginStop(*rig.track, 2);
  EXPECT_FALSE(synth->isTransportPlaying());
  EXPECT_EQ(synth->controllers.size(), 16u);
  // The second stop must halt the transport too, but the controller count stays at the 16 recorded
  // by the first, since the track is no longer marked stopped.
  synth->transportPlay();
  rig.track->isStopped = false;
  requestPluginStop(*rig.track, 2);  // a track still playing keeps its instrument's notes
  EXPECT_FALSE(synth->isTransportPlaying());
  EXPECT_EQ(synth->controllers.size(), 16u);
  EXPECT_TRUE(gPosted.empty());
}

}  // namespace
}  // namespace tw
