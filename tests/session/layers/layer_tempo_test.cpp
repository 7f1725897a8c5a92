/*
 * Checks how a layer derives tempo from its clip and when a change to warp or time stretch asks
 * for a new warp render. The tests drive the layer's setters and compare its fields with the
 * publication's requested generation, which acts as a counter of render requests. Counts are taken
 * relative to a starting value, so each expectation depends on the calls made before it in the
 * same test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/warp/layer_warp_render_publication.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

// The layer keeps pointers to the track and, once a test attaches it, the clip. Declared last, it
// is destroyed before both.
class LayerTempoTest : public testing::Test {
 protected:
  uint64_t requested() { return layer.get_warp_publication()->requestedGeneration(); }
  Track track{0, 0, 0};
  // One second of mono silence: 44100 frames at 44100 Hz, so valid frame indices end at 44099.
  AudioClip clip{std::vector<float>(44100, 0.0f), 1, 44100, 44100};
  Layer layer{&track, nullptr};
};

TEST_F(LayerTempoTest, BarsAndTempoFromTheClipLength) {
  layer.clip = &clip;
  layer.calculate_bpm_and_bars_length();
  // One second at 120 BPM is two beats, half of a four-beat bar.
  EXPECT_DOUBLE_EQ(layer.OriginalBars, 0.5);
  EXPECT_DOUBLE_EQ(layer.OriginalBpm, 120.0);
  clip.sampleRate = 0.0;  // falls back to the engine rate (44100 here)
  clip.frames = 88200;
  layer.calculate_bpm_and_bars_length();
  EXPECT_DOUBLE_EQ(layer.OriginalBars, 1.0);
}

TEST_F(LayerTempoTest, WarpMarkerListsAreValidatedAsAWhole) {
  layer.clip = &clip;
  struct Case {
    const char* name;
    std::vector<WarpMarker> markers;
    bool accepted;
  };
  const Case cases[] = {
      {"sorted on entry", {{100, 1.0}, {50, 0.5}}, true},
      {"beats not rising", {{100, 1.0}, {200, 1.0}}, false},
      {"frame zero", {{0, 1.0}}, false},
      {"frame at the end", {{44100, 1.0}}, false},
      {"last frame", {{44099, 1.0}}, true},
      {"beat zero", {{10, 0.0}}, false},
      {"beat nan", {{10, NAN}}, false},
      {"duplicate frame", {{10, 1.0}, {10, 2.0}}, false},
  };
  for (const auto& c : cases) {
    // Switching warp off first gives each case the same start, so a refused list must leave
    // WarpEnabled false rather than inherit true from the case before.
    EXPECT_TRUE(layer.set_warp_state(false, {}));
    EXPECT_EQ(layer.set_warp_state(true, c.markers), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_FALSE(layer.WarpEnabled) << c.name;
    }
  }
  // Frames and beats both run 1 to 8193, rising and inside the clip, so only the count can cause
  // the refusal; one marker fewer is accepted.
  std::vector<WarpMarker> many(8193);
  for (size_t i = 0; i < many.size(); ++i) many[i] = {static_cast<int64_t>(i + 1), double(i + 1)};
  EXPECT_FALSE(layer.set_warp_state(true, many));
  many.pop_back();
  EXPECT_TRUE(layer.set_warp_state(true, many));
  EXPECT_EQ(layer.WarpMarkers.size(), 8192u);
  // Without a clip there is no length to check frames against: a marker is refused, but an empty
  // list still passes.
  layer.clip = nullptr;
  EXPECT_FALSE(layer.set_warp_state(true, {{10, 1.0}}));
  EXPECT_TRUE(layer.set_warp_state(true, {}));
}

TEST_F(LayerTempoTest, OnlyRealChangesRequestAWarpRender) {
  layer.clip = &clip;
  const uint64_t start = requested();
  ASSERT_TRUE(layer.set_warp_state(true, {{100, 1.0}}));
  EXPECT_EQ(requested(), start + 1);
  // An identical list is accepted yet requests nothing; moving only the beat, 1.0 to 1.5, counts
  // as a change.
  ASSERT_TRUE(layer.set_warp_state(true, {{100, 1.0}}));
  EXPECT_EQ(requested(), start + 1);
  ASSERT_TRUE(layer.set_warp_state(true, {{100, 1.5}}));
  EXPECT_EQ(requested(), start + 2);
  layer.clear_warp_markers();
  EXPECT_EQ(requested(), start + 3);
  layer.clear_warp_markers();
  EXPECT_EQ(requested(), start + 3);
  const uint64_t source = layer.warpSourceGeneration.load();
  layer.refresh_warp_source();
  EXPECT_EQ(layer.warpSourceGeneration.load(), source + 1);
  EXPECT_EQ(requested(), start + 4);
  layer.reset_warp_publication();
  EXPECT_EQ(layer.warpSourceGeneration.load(), source + 2);
  EXPECT_GT(requested(), start + 4);  // invalidation makes older requests stale
}

TEST_F(LayerTempoTest, TimeStretchSwitchesRequestRendersOnEffectiveChanges) {
  const uint64_t start = requested();
  layer.set_global_time_stretch(true);
  EXPECT_EQ(requested(), start + 1);
  // Own switch on while the song-wide one is on: no render, but the stretcher is set up.
  layer.playhead = 123.0f;
  layer.set_time_stretch_enabled(true);
  EXPECT_EQ(requested(), start + 1);
  EXPECT_TRUE(layer.stretcher.ready());
  EXPECT_DOUBLE_EQ(layer.stretcher.sourcePosition(), 123.0);
  // With warp on and the effective state unchanged, only the mirror flag moves.
  layer.WarpEnabled = true;
  const uint64_t rev = layer.get_phase_revision();
  layer.set_global_time_stretch(false);
  EXPECT_FALSE(layer.globalTimeStretch);
  EXPECT_EQ(layer.get_phase_revision(), rev);
  EXPECT_EQ(requested(), start + 1);
  // Leaves output in the stretcher, so that the zero count after the switch goes off proves it was
  // emptied.
  layer.stretcher.run({clip.samples.data(), clip.samples.size(), clip.channels, clip.frames, 0.0, 44100.0, true, 1.0}, 5);
  ASSERT_GT(layer.stretcher.count(), 0u);
  // The song-wide switch is already off, so this one ends the effective stretch and requests a
  // render.
  layer.set_time_stretch_enabled(false);
  EXPECT_EQ(requested(), start + 2);
  EXPECT_EQ(layer.stretcher.count(), 0u);
  layer.set_global_time_stretch(false);  // same value: nothing
  EXPECT_EQ(requested(), start + 2);
}

}  // namespace
}  // namespace tw
