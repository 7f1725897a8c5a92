/*
 * Checks a layer's defaults, the clamping in its setters, and the playback snapshots it publishes
 * for readers. Setters take out-of-range or NaN input and either store a limited value or keep the
 * old one, and several bump a phase revision or request a warp render when something really
 * changes. Snapshots go through sequence-counted cells: a publish call writes one, and a read
 * returns false and hands back defaults when it has nothing valid to give. The transport epoch and
 * phase revision stored with a snapshot decide whether it still counts as current.
 */
#include "session/layers/layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "dsp/warp/layer_warp_render_publication.h"
#include "session/media/audio_clip.h"
#include "session/tracks/track.h"
#include "support/seq_lock_cell_test_access.h"

namespace tw {
namespace {

class LayerTest : public testing::Test {
 protected:
  Track track{0, 0, 0};
  // With 1000 frames the last index is 999 and the exclusive end is 1000; the clamping tests tell
  // these two apart.
  AudioClip clip{std::vector<float>(1000, 0.0f), 1, 1000, 44100};
};

TEST_F(LayerTest, ConstructionDefaults) {
  Layer layer(&track, nullptr);
  EXPECT_EQ(layer.name, "Layer_0");
  EXPECT_GT(layer.get_phase_revision(), 1u);
  EXPECT_FLOAT_EQ(layer.Volume, 0.7f);
  EXPECT_FLOAT_EQ(layer.Gain, 1.0f);
  EXPECT_EQ(layer.PlayMode, 1);
  EXPECT_EQ(layer.loopIndex, -1);
  EXPECT_DOUBLE_EQ(layer.OriginalBpm, 120.0);
  EXPECT_DOUBLE_EQ(layer.OriginalBars, 0.0);
  EXPECT_DOUBLE_EQ(layer.PlaybackBars.load(), 1.0);
  EXPECT_EQ(layer.FadeIn, 441);  // 10 ms at the 44100 Hz of an unconfigured engine
  EXPECT_EQ(layer.FadeOut, 441);
  EXPECT_EQ(layer.warpSourceGeneration.load(), 1u);
  ASSERT_NE(layer.get_warp_publication(), nullptr);
  // Nothing has been published yet, so the read fails and leaves recognisable defaults: epoch 0
  // and phase -1.
  LayerPlaybackSnapshot s;
  EXPECT_FALSE(layer.read_audio_playback_snapshot(s));
  EXPECT_EQ(s.transportEpoch, 0u);
  EXPECT_DOUBLE_EQ(s.phase01, -1.0);
  EXPECT_THROW(Layer(nullptr, nullptr), std::runtime_error);
}

TEST_F(LayerTest, ReverseSyncModeAndFeedbackComeFromTheTrack) {
  Track synced(1, 0, 1);  // default preferences give quantize mode 1 reverse sync 1
  // Set before the layer is built, because the layer picks the gain up during construction.
  synced.feedback = 0.25f;
  Layer layer(&synced, nullptr);
  EXPECT_EQ(layer.ReverseSyncMode.load(), 1);
  EXPECT_FLOAT_EQ(layer.feedbackGain, 0.25f);
}

// The time is held between 0 and the limit, turned into frames, rounded and capped at 44100. For
// example 5000 ms limited to 100 ms at 48000 Hz gives 4800, while 1000 ms would give 48000 and is
// cut to 44100. 0.0104 ms is 0.4992 frames and rounds to 0. A NaN time gives 0, a NaN limit does
// not hold back 50 ms, and a limit of 0 still lets 5 frames through.
TEST(LayerFadeTest, FadeFramesFollowTheLimits) {
  struct Case {
    double ms, maxMs, rate;
    int32_t frames;
  };
  const Case cases[] = {
      {5000, 100, 48000, 4800}, {1000, 1000, 48000, 44100}, {10, 100, 44100, 441},
      {-5, 100, 44100, 0},      {NAN, 100, 44100, 0},        {50, NAN, 48000, 2400},
      {50, 0.0, 48000, 5},      {0.0104, 100, 48000, 0},     {2000, 5000, 48000, 44100},
  };
  for (const auto& c : cases) EXPECT_EQ(LayerFadeFramesFromMs(c.ms, c.maxMs, c.rate), c.frames) << c.ms << "/" << c.maxMs;
}

TEST_F(LayerTest, RegionSettersClampToTheClip) {
  Layer layer(&track, nullptr);
  layer.clip = &clip;
  uint64_t rev = layer.get_phase_revision();
  layer.set_end_point(5000.0f);
  EXPECT_FLOAT_EQ(layer.EndPoint, 999.0f);
  EXPECT_GT(layer.get_phase_revision(), rev);
  // -1 is kept as a marker for "to the end of the clip" rather than clamped to 0, so the selection
  // becomes 0 to 1000.
  layer.set_end_point(-1.0f);
  EXPECT_FLOAT_EQ(layer.EndPoint, -1.0f);
  LayerSelectionRange r = layer.selection_range();
  EXPECT_TRUE(r.valid);
  EXPECT_DOUBLE_EQ(r.start, 0.0);
  EXPECT_DOUBLE_EQ(r.end, 1000.0);
  layer.set_start_point(-20.0f);
  EXPECT_FLOAT_EQ(layer.StartPoint, 0.0f);
  layer.set_play_start(4000.0f);
  EXPECT_FLOAT_EQ(layer.PlayStart, 999.0f);

  // Seeking keeps a negative position but stops at 1000, one past the last frame, unlike the
  // region setters, which stop at 999. NaN goes to 0.
  layer.seek(-100.0f, 0.0f);
  EXPECT_FLOAT_EQ(layer.playhead, -100.0f);
  layer.seek(1e9f, 0.0f);
  EXPECT_FLOAT_EQ(layer.playhead, 1000.0f);
  layer.seek(NAN, 1.0f);
  EXPECT_FLOAT_EQ(layer.playhead, 0.0f);
  // With true, a frame past the clip's end leaves the playhead at 0 and asks the stretcher to
  // resync; with false, 5000 is stored without clamping.
  layer.set_playhead(5000, true);
  EXPECT_FLOAT_EQ(layer.playhead, 0.0f);
  EXPECT_TRUE(layer.stretcher.resyncRequested());
  layer.set_playhead(5000, false);
  EXPECT_FLOAT_EQ(layer.playhead, 5000.0f);
}

TEST_F(LayerTest, StartModeMarksAPlayStartOutsideTheRegion) {
  Layer layer(&track, nullptr);
  layer.clip = &clip;
  layer.set_start_point(100.0f);
  layer.set_end_point(199.0f);
  layer.set_play_start(50.0f);
  // Read after the setters, which may bump the revision themselves, so that only the refresh is
  // measured.
  uint64_t rev = layer.get_phase_revision();
  layer.refresh_start_mode();
  EXPECT_EQ(layer.StartMode.load(), 2);
  EXPECT_EQ(layer.get_phase_revision(), rev + 1);
  layer.refresh_start_mode();
  EXPECT_EQ(layer.get_phase_revision(), rev + 1);  // unchanged: no bump
  // 150 lies within 100 to 199, so the mode returns to 0; 50 lay before the region and gave 2.
  layer.set_play_start(150.0f);
  layer.refresh_start_mode();
  EXPECT_EQ(layer.StartMode.load(), 0);
}

// The end point is inclusive and the result exclusive: 10 to 19 becomes 10 to 20. An end before
// the start still yields one frame, 50 to 51, NaN on both sides selects the whole clip, and an
// empty clip gives 0 to 0.
TEST(LayerSelectionRangeTest, ComputesHalfOpenRanges) {
  struct Case {
    double start, end;
    uint32_t frames;
    double first, last;
  };
  const Case cases[] = {
      {0, -1, 100, 0, 100},   {10, 19, 100, 10, 20}, {50, 20, 100, 50, 51},
      {-5, 500, 100, 0, 100}, {NAN, NAN, 100, 0, 100}, {0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    LayerSelectionRange r = ComputeLayerSelectionRange(c.start, c.end, c.frames);
    EXPECT_DOUBLE_EQ(r.start, c.first) << c.start << ".." << c.end;
    EXPECT_DOUBLE_EQ(r.end, c.last) << c.start << ".." << c.end;
  }
}

TEST_F(LayerTest, PanTuneAndViewClamps) {
  Layer layer(&track, nullptr);
  // The side panned away from falls linearly while the other stays at 1: at 0.75 the left gain is
  // 2 * (1 - 0.75) = 0.5, and at 0.2 the right is 2 * 0.2 = 0.4. NaN leaves the gains as they
  // were.
  layer.set_pan(0.75f);
  EXPECT_FLOAT_EQ(layer.panGainLeft, 0.5f);
  EXPECT_FLOAT_EQ(layer.panGainRight, 1.0f);
  layer.set_pan(0.2f);
  EXPECT_FLOAT_EQ(layer.panGainLeft, 1.0f);
  EXPECT_FLOAT_EQ(layer.panGainRight, 0.4f);
  layer.set_pan(NAN);
  EXPECT_FLOAT_EQ(layer.panGainRight, 0.4f);
  // Repeated because a single random draw could fall inside the limits by luck.
  for (int i = 0; i < 50; ++i) {
    layer.randomize_pan();
    EXPECT_GE(layer.Pan, 0.05f);
    EXPECT_LE(layer.Pan, 0.95f);
  }

  auto publication = layer.get_warp_publication();
  uint64_t requested = publication->requestedGeneration();
  // Tuning is limited to 24 semitones and rounded to hundredths, halves away from zero, so -1.235
  // becomes -1.24. The three different results make three requests; repeating -1.235 rounds to the
  // value already held and makes none.
  EXPECT_DOUBLE_EQ(layer.set_tune_semitones(30.0), 24.0);
  EXPECT_DOUBLE_EQ(layer.set_tune_semitones(1.234), 1.23);
  EXPECT_DOUBLE_EQ(layer.set_tune_semitones(-1.235), -1.24);
  EXPECT_EQ(publication->requestedGeneration(), requested + 3);
  layer.set_tune_semitones(-1.235);
  EXPECT_EQ(publication->requestedGeneration(), requested + 3);
  EXPECT_DOUBLE_EQ(layer.set_tune_semitones(NAN), 0.0);

  layer.set_waveform_zoom_x(500);
  EXPECT_DOUBLE_EQ(layer.WaveformZoomX, 128.0);
  layer.set_waveform_zoom_x(NAN);
  EXPECT_DOUBLE_EQ(layer.WaveformZoomX, 1.0);
  layer.set_waveform_view_center(-3);
  EXPECT_DOUBLE_EQ(layer.WaveformViewCenter, 0.0);

  // Two playback bars allow index 2 but not 3, which leaves the index at -1.
  layer.set_playback_bars(2.0);
  layer.set_loop_index(3);
  EXPECT_EQ(layer.loopIndex, -1);
  layer.set_loop_index(2);
  EXPECT_EQ(layer.loopIndex, 2);
  EXPECT_DOUBLE_EQ(layer.double_original_bpm(), 240.0);
  EXPECT_DOUBLE_EQ(layer.halve_original_bpm(), 120.0);
}

TEST_F(LayerTest, AudioSnapshotRoundTripsAndValidates) {
  Layer layer(&track, nullptr);
  const uint64_t rev = layer.get_phase_revision();
  layer.publish_audio_playback_snapshot(0.25, 0.5, 4.0, 0.1, 0.9, 0.3, 8.0, true, 7, 2.0, 3, rev);
  LayerPlaybackSnapshot s;
  ASSERT_TRUE(layer.read_audio_playback_snapshot(s));
  EXPECT_DOUBLE_EQ(s.phase01, 0.25);
  EXPECT_EQ(s.transportEpoch, 3u);
  EXPECT_TRUE(s.warpTargetValid);
  EXPECT_EQ(s.warpGeneration, 7u);
  // An odd sequence marks a write in progress, so a completed read must carry an even one.
  EXPECT_EQ(s.sequence % 2, 0u);

  // A warp target out of range is reported invalid; a cleared flag reports generation 0.
  layer.publish_audio_playback_snapshot(0.25, 0.5, 4.0, 0.1, 0.9, 1.5, 8.0, true, 7, 2.0, 3, rev);
  ASSERT_TRUE(layer.read_audio_playback_snapshot(s));
  EXPECT_FALSE(s.warpTargetValid);
  EXPECT_EQ(s.warpGeneration, 7u);
  layer.publish_audio_playback_snapshot(0.25, 0.5, 4.0, 0.1, 0.9, 0.3, 8.0, false, 7, 2.0, 3, rev);
  ASSERT_TRUE(layer.read_audio_playback_snapshot(s));
  EXPECT_EQ(s.warpGeneration, 0u);

  struct Invalid {
    double phase, loopBeats, start, end, anchor;
    uint64_t epoch;
  };
  // Each row breaks one rule: phase below 0, zero loop length, start after end, end above 1,
  // negative anchor, zero epoch, NaN phase. A good snapshot was readable just before the loop, so
  // these reads also show that it is not served in place of a bad one.
  const Invalid invalid[] = {{-0.1, 4, 0, 1, 0, 1}, {0.5, 0, 0, 1, 0, 1}, {0.5, 4, 0.6, 0.5, 0, 1},
                             {0.5, 4, 0, 1.1, 0, 1}, {0.5, 4, 0, 1, -1, 1}, {0.5, 4, 0, 1, 0, 0},
                             {NAN, 4, 0, 1, 0, 1}};
  for (const auto& c : invalid) {
    layer.publish_audio_playback_snapshot(c.phase, -1, c.loopBeats, c.start, c.end, -1, -1, false, 0, c.anchor, c.epoch, rev);
    EXPECT_FALSE(layer.read_audio_playback_snapshot(s)) << c.phase << " " << c.loopBeats;
  }
}

TEST_F(LayerTest, ReaderGivesUpAfterFourOddSequences) {
  Layer layer(&track, nullptr);
  // Valid snapshots go in first, so the failed reads below can only come from the write left open.
  layer.publish_audio_playback_snapshot(0.25, 0.5, 4.0, 0, 1, -1, -1, false, 0, 2.0, 3, 1);
  layer.publish_midi_playback_snapshot(0.5, 4.0, 0, 1, false, 1, 3, 1.0);
  SeqLockCellTestAccess::open_write_forever(layer.audioSnapshot);  // a write "in progress" that never ends
  SeqLockCellTestAccess::open_write_forever(layer.midiSnapshot);
  LayerPlaybackSnapshot s;
  EXPECT_FALSE(layer.read_audio_playback_snapshot(s));
  EXPECT_DOUBLE_EQ(s.phase01, -1.0);
  EXPECT_EQ(s.transportEpoch, 0u);
  EXPECT_DOUBLE_EQ(s.rangeEnd01, 1.0);
  LayerMidiPlaybackSnapshot m;
  EXPECT_FALSE(layer.read_midi_playback_snapshot(m));
  EXPECT_DOUBLE_EQ(m.phase01, -1.0);
  // False was published, so true here shows that the reader returns defaults, not leftovers of the
  // snapshot it could not read.
  EXPECT_TRUE(m.loopEnabled);
}

TEST_F(LayerTest, MidiSnapshotClampsAndRefusesInvalidValues) {
  Layer layer(&track, nullptr);
  LayerMidiPlaybackSnapshot m;
  layer.publish_midi_playback_snapshot(1.5, 4.0, -0.5, 2.0, false, 9, 4, 3.0);
  ASSERT_TRUE(layer.read_midi_playback_snapshot(m));
  EXPECT_DOUBLE_EQ(m.phase01, 1.0);
  EXPECT_DOUBLE_EQ(m.rangeStart01, 0.0);
  EXPECT_DOUBLE_EQ(m.rangeEnd01, 1.0);
  EXPECT_FALSE(m.loopEnabled);
  // Every write moves the sequence, so an unchanged value proves the three calls stopped before
  // touching the cell. Ranges above were clamped, but a zero loop length, a zero epoch or a NaN
  // cannot be repaired that way.
  const uint64_t seq = layer.midiSnapshot.sequence();
  layer.publish_midi_playback_snapshot(0.5, 0.0, 0, 1, true, 9, 4, 3.0);
  layer.publish_midi_playback_snapshot(0.5, 4.0, 0, 1, true, 9, 0, 3.0);
  layer.publish_midi_playback_snapshot(0.5, 4.0, 0, 1, true, 9, 4, NAN);
  EXPECT_EQ(layer.midiSnapshot.sequence(), seq);  // nothing published
}

TEST_F(LayerTest, PhaseSnapshotChangeIsReportedOncePerChange) {
  Layer layer(&track, nullptr);
  const uint64_t rev = layer.get_phase_revision();
  layer.publish_audio_playback_snapshot(0.25, 0.5, 4.0, 0, 1, -1, -1, false, 0, 2.0, 5, rev);
  // Asking with the wrong epoch must not use up the change: the next call, with epoch 5, still
  // reports it, and only the one after finds nothing new.
  EXPECT_FALSE(layer.take_phase_snapshot_change(6));  // another epoch
  EXPECT_TRUE(layer.take_phase_snapshot_change(5));
  EXPECT_FALSE(layer.take_phase_snapshot_change(5));
  layer.publish_audio_playback_snapshot(0.3, -1.0, 4.0, 0, 1, 0.5, 4.0, true, 2, 2.0, 5, rev);
  EXPECT_TRUE(layer.take_phase_snapshot_change(5));  // warp state 2 now
  // The stored snapshot still carries the old revision, so bumping the layer's makes it outdated
  // until another is published.
  layer.bump_phase_revision();
  EXPECT_FALSE(layer.take_phase_snapshot_change(5));  // stale revision
}

}  // namespace
}  // namespace tw
