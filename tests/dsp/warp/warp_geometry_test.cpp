/*
 * Checks the path from warp markers to the table that playback looks positions up in.
 * WarpMap::build turns markers into adjoining segments that tie source frames to beats, and
 * BuildWarpOutputGeometry turns those segments into whole output frames. PrepareLayerWarpGeometry
 * starts from a full render request, refuses bad ones with a message, and otherwise fills a
 * WarpSegmentTable. The last tests use a small hand-made table to check its lookups in both
 * directions, at the edges and just beyond them.
 */
#include "dsp/warp/warp_geometry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dsp/warp/warp_map.h"
#include "dsp/warp/warp_segment_table.h"

namespace tw::warp {
namespace {

// At 120 BPM a beat lasts half a second, which is 22050 frames at this rate, so an 88200-frame
// clip holds 4 beats. Many expected values below follow from this.
constexpr double kRate = 44100.0;

TEST(WarpMapTest, NoMarkersGiveOneSegmentAtNaturalSpeed) {
  WarpMap map;
  ASSERT_TRUE(map.build({}, 88200, kRate, 120.0, 120.0));
  ASSERT_EQ(map.segments().size(), 1u);
  const WarpMapSegment& s = map.segments()[0];
  EXPECT_EQ(s.sourceStart, 0);
  EXPECT_EQ(s.sourceEnd, 88200);
  EXPECT_DOUBLE_EQ(s.startBeat, 0.0);
  EXPECT_DOUBLE_EQ(s.endBeat, 4.0);  // 2 s at 120 BPM
  EXPECT_DOUBLE_EQ(s.rate, 1.0);
  EXPECT_DOUBLE_EQ(s.stretch, 1.0);
  EXPECT_DOUBLE_EQ(map.sourceFrameAtBeat(1.0), 22050.0);
  EXPECT_DOUBLE_EQ(map.beatAtSourceFrame(66150.0), 3.0);
  // Clamped, never extrapolated.
  EXPECT_DOUBLE_EQ(map.sourceFrameAtBeat(9.0), 88200.0);
  EXPECT_DOUBLE_EQ(map.sourceFrameAtBeat(-1.0), 0.0);
  EXPECT_DOUBLE_EQ(map.beatAtSourceFrame(1e9), 4.0);
}

TEST(WarpMapTest, BadRatesOrTemposBuildNothing) {
  WarpMap map;
  const double bad[] = {0.0, -1.0, std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()};
  // Each bad value is tried alone as the sample rate and as either tempo, so every argument has to
  // be checked by itself.
  for (double v : bad) {
    EXPECT_FALSE(map.build({}, 100, v, 120.0, 120.0)) << v;
    EXPECT_FALSE(map.build({}, 100, kRate, v, 120.0)) << v;
    EXPECT_FALSE(map.build({}, 100, kRate, 120.0, v)) << v;
    EXPECT_TRUE(map.segments().empty());
    // A map without segments answers lookups with 0.
    EXPECT_DOUBLE_EQ(map.sourceFrameAtBeat(1.0), 0.0);
  }
}

TEST(WarpMapTest, MarkersOutsideTheClipAreIgnoredAndLateBeatsPulledToTheEnd) {
  WarpMap map;
  // d = 4 beats. Frame 0, negative frames, frames at or past the end and non-finite beats are
  // ignored; beat 10 is pulled to 4, then just below it so that the last piece keeps rising.
  const std::vector<WarpMarker> markers = {
      {0, 1.0}, {88200, 2.0}, {90000, 2.0}, {44100, 10.0}, {-5, 1.0},
      {22050, std::numeric_limits<double>::quiet_NaN()}};
  ASSERT_TRUE(map.build(markers, 88200, kRate, 120.0, 120.0));
  // Only {44100, 10.0} survives of the six markers, which cuts the clip in two. At exactly beat 4
  // the second piece would have no length in beats, hence the loose check on the first end and the
  // strict comparison below.
  ASSERT_EQ(map.segments().size(), 2u);
  EXPECT_EQ(map.segments()[0].sourceEnd, 44100);
  EXPECT_NEAR(map.segments()[0].endBeat, 4.0, 1e-5);
  EXPECT_EQ(map.segments()[1].sourceEnd, 88200);
  EXPECT_DOUBLE_EQ(map.segments()[1].endBeat, 4.0);
  EXPECT_LT(map.segments()[1].startBeat, map.segments()[1].endBeat);
}

TEST(WarpMapTest, TwoMarkersOnOneFrameUseTheLargerBeat) {
  WarpMap map;
  // The larger beat comes first in the list, so simply keeping the last marker would give 1.5 and
  // fail.
  ASSERT_TRUE(map.build({{44100, 3.0}, {44100, 1.5}}, 88200, kRate, 120.0, 120.0));
  ASSERT_EQ(map.segments().size(), 2u);
  EXPECT_DOUBLE_EQ(map.segments()[0].endBeat, 3.0);
  // Each half holds 2 beats at natural speed. The first is spread over 3 beats, giving rate 2/3,
  // and the second is squeezed into 1, giving rate 2.
  EXPECT_DOUBLE_EQ(map.segments()[0].rate, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(map.segments()[1].rate, 2.0);
}

TEST(WarpMapTest, OutOfOrderBeatsAreLiftedToStayRising) {
  WarpMap map;
  ASSERT_TRUE(map.build({{22050, 2.0}, {44100, 1.0}, {66150, 0.5}}, 88200, kRate, 120.0, 120.0));
  const auto& s = map.segments();
  ASSERT_EQ(s.size(), 4u);
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_LT(s[i].startBeat, s[i].endBeat) << i;
    if (i > 0) {
      // Segments share their boundaries exactly, with no gap or overlap in beats.
      EXPECT_DOUBLE_EQ(s[i].startBeat, s[i - 1].endBeat) << i;
    }
  }
  // Beat 1.0 cannot follow 2.0, so it is lifted a millionth of a beat above it, and 0.5 is lifted
  // a millionth above that. The last segment then takes up the rest, to beat 4.
  EXPECT_NEAR(s[1].endBeat, 2.0 + 1e-6, 1e-12);
  EXPECT_NEAR(s[2].endBeat, 2.0 + 2e-6, 1e-12);
  EXPECT_DOUBLE_EQ(s[3].endBeat, 4.0);
}

TEST(WarpMapTest, SliceRebasesARangeToBeatZero) {
  WarpMap map;
  ASSERT_TRUE(map.build({{44100, 1.0}}, 88200, kRate, 120.0, 120.0));  // 1 beat, then 3 beats
  // The range covers the second half of the 1-beat segment and the first half of the 3-beat one,
  // so the pieces last 0.5 and 1.5 beats, counted from the start of the range.
  const auto pieces = map.slice(22050, 66150);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].sourceStart, 22050);
  EXPECT_DOUBLE_EQ(pieces[0].startBeat, 0.0);
  EXPECT_DOUBLE_EQ(pieces[0].endBeat, 0.5);
  EXPECT_EQ(pieces[1].sourceEnd, 66150);
  EXPECT_DOUBLE_EQ(pieces[1].endBeat, 0.5 + 1.5);
  EXPECT_TRUE(WarpMap{}.slice(0, 10).empty());
}

// Builds a request that is valid as it stands, leaving warp, markers, tempos, range and cancel
// flag at their defaults. The frame count is per channel: 2000 stereo samples give 1000 frames.
LayerWarpRenderRequest MakeRequest(const std::vector<float>& samples, int32_t channels) {
  LayerWarpRenderRequest r;
  r.source = samples;
  r.channels = channels;
  r.frames = static_cast<int64_t>(samples.size()) / channels;
  r.sourceSampleRate = kRate;
  r.outputSampleRate = kRate;
  return r;
}

TEST(PrepareLayerWarpGeometryTest, RefusesBadRequestsWithTheirMessages) {
  const std::vector<float> samples(2 * 1000, 0.1f);
  const std::vector<float> shortSamples(10, 0.1f);
  std::atomic<bool> cancelled{true};
  // One marker over the limit of 8192. Frames and beats are finite and rising, so it is the count
  // that gets refused.
  std::vector<WarpMarker> tooMany(8193);
  for (size_t i = 0; i < tooMany.size(); ++i) {
    tooMany[i] = {static_cast<int64_t>(i + 1), 0.0001 * static_cast<double>(i + 1)};
  }
  struct Case {
    const char* name;
    // Only lambdas without captures convert to a plain function pointer, so the cases reach the
    // test's data through static pointers.
    void (*change)(LayerWarpRenderRequest&);
    const char* message;
  };
  static std::atomic<bool>* cancelFlag = &cancelled;
  static const std::vector<float>* shortBuffer = &shortSamples;
  static const std::vector<WarpMarker>* manyMarkers = &tooMany;
  const Case cases[] = {
      {"cancelled", [](LayerWarpRenderRequest& r) { r.cancel = cancelFlag; },
       "Warp render cancelled."},
      {"no source", [](LayerWarpRenderRequest& r) { r.source = {}; },
       "Warp render source is missing."},
      {"three channels", [](LayerWarpRenderRequest& r) { r.channels = 3; },
       "Warp render currently supports mono or stereo source audio."},
      {"no frames", [](LayerWarpRenderRequest& r) { r.frames = 0; },
       "Warp render timing/source metadata is invalid."},
      {"bad output rate", [](LayerWarpRenderRequest& r) { r.outputSampleRate = 0.0; },
       "Warp render timing/source metadata is invalid."},
      {"nan tempo",
       [](LayerWarpRenderRequest& r) { r.targetTempo = std::numeric_limits<double>::quiet_NaN(); },
       "Warp render timing/source metadata is invalid."},
      {"short buffer", [](LayerWarpRenderRequest& r) { r.source = *shortBuffer; },
       "Warp render source buffer is shorter than its declared frame count."},
      {"8193 markers",
       [](LayerWarpRenderRequest& r) {
         r.warpEnabled = true;
         r.markers = *manyMarkers;
       },
       "Warp render contains too many markers."},
      {"non-finite marker",
       [](LayerWarpRenderRequest& r) {
         r.warpEnabled = true;
         // WarpMap::build skips a marker whose beat is not finite, but a render request that holds
         // one is refused as a whole.
         r.markers = {{100, 0.1}, {200, std::numeric_limits<double>::infinity()}};
       },
       "Warp render contains a non-finite marker."},
      {"cancelled while checking markers",
       [](LayerWarpRenderRequest& r) {
         r.warpEnabled = true;
         r.markers = {{100, 0.1}};
         r.cancel = cancelFlag;
       },
       "Warp render cancelled."},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh valid request, so the message can be traced to that one
    // change.
    LayerWarpRenderRequest r = MakeRequest(samples, 2);
    c.change(r);
    WarpSegmentTable table;
    std::string error;
    EXPECT_FALSE(PrepareLayerWarpGeometry(r, table, error)) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
    // A refusal must leave no segments behind that a caller could take for a result.
    EXPECT_TRUE(table.segments.empty()) << c.name;
  }
}

TEST(PrepareLayerWarpGeometryTest, AcceptsExactly8192MarkersAndIgnoresMarkersWithWarpOff) {
  const std::vector<float> samples(20000, 0.1f);
  std::vector<WarpMarker> markers(8192);
  for (size_t i = 0; i < markers.size(); ++i) {
    // Odd frames from 1 to 16383, all inside the clip. The clip lasts only 20000 / 22050, about
    // 0.907 beats, while the beats climb to 1.6383, so markers from about frame 9071 on are pulled
    // back to its end. The check therefore asks for a lower bound, not an exact number of
    // segments.
    markers[i] = {static_cast<int64_t>(2 * i + 1), 0.0001 * static_cast<double>(2 * i + 1)};
  }
  LayerWarpRenderRequest r = MakeRequest(samples, 1);
  r.warpEnabled = true;
  r.markers = markers;
  WarpSegmentTable table;
  std::string error;
  EXPECT_TRUE(PrepareLayerWarpGeometry(r, table, error)) << error;
  EXPECT_GT(table.segments.size(), 1000u);

  r.warpEnabled = false;
  // This makes 8193 markers, one of them not finite. Either fault would be refused with warp on,
  // so success shows that markers are not examined when it is off.
  r.markers.push_back({5, std::numeric_limits<double>::quiet_NaN()});
  ASSERT_TRUE(PrepareLayerWarpGeometry(r, table, error)) << error;
  // The table still held the segments of the first call, so a size of 1 also shows that they are
  // replaced, not added to.
  EXPECT_EQ(table.segments.size(), 1u);
  EXPECT_TRUE(table.unityRate);
}

TEST(PrepareLayerWarpGeometryTest, RangeInsideASegmentStartsAtBeatZero) {
  const std::vector<float> samples(88200, 0.1f);
  LayerWarpRenderRequest r = MakeRequest(samples, 1);
  r.warpEnabled = true;
  r.markers = {{44100, 1.0}};
  r.rangeEnabled = true;
  r.rangeStart = 22050;
  r.rangeEnd = 66150;
  WarpSegmentTable table;
  std::string error;
  ASSERT_TRUE(PrepareLayerWarpGeometry(r, table, error)) << error;
  // Half a beat before the marker plus 1.5 beats after it.
  EXPECT_DOUBLE_EQ(table.contentBeats, 2.0);
  EXPECT_DOUBLE_EQ(table.rangeStart, 22050.0);
  EXPECT_DOUBLE_EQ(table.rangeEnd, 66150.0);
  EXPECT_EQ(table.outputFrames, 44100);  // two beats at 120 BPM
  ASSERT_EQ(table.segments.size(), 2u);
  EXPECT_EQ(table.segments[0].outputStart, 0);
  EXPECT_DOUBLE_EQ(table.segments[0].sourceStart, 22050.0);
  EXPECT_EQ(table.segments[0].outputEnd, 11025);  // half a beat
  // Source and output are both 44100 frames long here, yet the first segment plays 22050 source
  // frames in 11025. Equal totals are not enough for unity rate.
  EXPECT_FALSE(table.unityRate);

  // A range end past the clip is cut to the clip.
  r.rangeEnd = 1000000;
  ASSERT_TRUE(PrepareLayerWarpGeometry(r, table, error)) << error;
  EXPECT_DOUBLE_EQ(table.rangeEnd, 88200.0);
}

TEST(BuildWarpOutputGeometryTest, FailsWhenTheOutputIsShorterThanItsSegments) {
  WarpMap map;
  ASSERT_TRUE(map.build({{10, 0.0001}, {20, 0.0002}, {30, 0.0003}}, 40, kRate, 120.0, 120.0));
  ASSERT_EQ(map.segments().size(), 4u);
  WarpSegmentTable table;
  WarpOutputGeometry geometry;
  // 40 frames at 120 BPM give 40 output frames at 44100 Hz, but only 1 at 1000 Hz.
  EXPECT_TRUE(BuildWarpOutputGeometry(map.segments(), 120.0, kRate, 1.0, table, geometry));
  EXPECT_EQ(geometry.outputFrames, 40);
  // 40 source frames last 0.907 ms, which rounds to a single frame at 1000 Hz, too few for four
  // segments. The fourth argument is the source rate divided by the output rate.
  EXPECT_FALSE(BuildWarpOutputGeometry(map.segments(), 120.0, 1000.0, kRate / 1000.0, table,
                                       geometry));
  // Each segment keeps at least one frame when the total barely suffices.
  ASSERT_TRUE(BuildWarpOutputGeometry(map.segments(), 120.0, 4410.0, 10.0, table, geometry));
  EXPECT_EQ(geometry.outputFrames, 4);
  // The markers fall at about 0.22, 0.44 and 0.66 output frames, so rounding alone would leave the
  // first two segments empty. Boundaries have to be pushed apart to give each segment its frame.
  for (const WarpOutputSegment& s : table.segments) EXPECT_EQ(s.outputEnd - s.outputStart, 1);
  EXPECT_FALSE(BuildWarpOutputGeometry({}, 120.0, kRate, 1.0, table, geometry));
}

// Holds a table whose two rates differ, so a lookup that picks the wrong segment shows up: output
// frame 150 is source 1225 in the second segment, but would be 1300 at the first one's rate.
class WarpSegmentTableTest : public ::testing::Test {
 protected:
  // Two segments: output [0, 100) plays source [1000, 1200) at rate 2, output [100, 300) plays
  // source [1200, 1300) at rate 0.5.
  WarpSegmentTable table_{
      {{0, 100, 1000.0, 1200.0, 2.0}, {100, 300, 1200.0, 1300.0, 0.5}}, 300, 2.0, 1000.0, 1300.0,
      false};
};

TEST_F(WarpSegmentTableTest, SourcePositionAtEdgesAndTolerance) {
  struct Case {
    double frame;
    bool ok;
    double position;
  };
  // Segments are half open, so frame 100 already belongs to the second one. Frame 299 gives 1200 +
  // 199 x 0.5 = 1299.5. The accepted overshoot at the end lies between 1e-10 and 1e-8.
  const Case cases[] = {
      {0.0, true, 1000.0},
      {-1e-10, false, 0.0},  // within tolerance below the start, but in no segment
      {-1e-8, false, 0.0},
      {50.0, true, 1100.0},
      {99.999, true, 1199.998},
      {100.0, true, 1200.0},
      {299.0, true, 1299.5},
      {300.0, true, 1300.0 - 1e-9},          // the end itself gives just under the last source end
      {300.0 + 1e-10, true, 1300.0 - 1e-9},  // within tolerance past the end
      {300.0 + 1e-8, false, 0.0},
      {std::numeric_limits<double>::quiet_NaN(), false, 0.0},
  };
  for (const Case& c : cases) {
    // A new cursor for each case keeps the result independent of the lookups before it.
    size_t cursor = 0;
    // Failed cases expect 0, so starting from -1 shows that the lookup writes its output even when
    // it returns false.
    double position = -1.0;
    EXPECT_EQ(table_.sourcePositionAt(c.frame, cursor, position), c.ok) << c.frame;
    EXPECT_NEAR(position, c.position, 1e-9) << c.frame;
  }
  size_t cursor = 0;
  double position = 0.0;
  EXPECT_FALSE(WarpSegmentTable{}.sourcePositionAt(0.0, cursor, position));
}

TEST_F(WarpSegmentTableTest, SourcePositionAtFollowsAndResetsItsCursor) {
  // The cursor carries the index of the last segment found from one call to the next. It is only a
  // hint: a value past the table or ahead of the frame must not change the answer.
  size_t cursor = 57;  // stale: beyond the table
  double position = 0.0;
  ASSERT_TRUE(table_.sourcePositionAt(150.0, cursor, position));
  EXPECT_EQ(cursor, 1u);
  EXPECT_DOUBLE_EQ(position, 1225.0);
  ASSERT_TRUE(table_.sourcePositionAt(10.0, cursor, position));  // stepping back
  EXPECT_EQ(cursor, 0u);
  EXPECT_DOUBLE_EQ(position, 1020.0);
}

TEST_F(WarpSegmentTableTest, OutputFrameAtEdgesAndTolerance) {
  struct Case {
    double position;
    bool ok;
    double frame;
  };
  // The inverse lookup: 1250 lies 50 source frames into the second segment, so it gives 100 + 50 /
  // 0.5 = 200. Unlike sourcePositionAt, it also accepts a position 1e-10 below the start and
  // returns 0 for it.
  const Case cases[] = {
      {1000.0, true, 0.0},
      {1000.0 - 1e-10, true, 0.0},
      {1000.0 - 1e-8, false, 0.0},
      {1100.0, true, 50.0},
      {1200.0, true, 100.0},
      {1250.0, true, 200.0},
      {1300.0, true, 300.0 - 1e-9},  // exactly the last source end: just under the output end
      {1300.0 + 1e-10, true, 300.0 - 1e-9},
      {1300.0 + 1e-8, false, 0.0},
      {std::numeric_limits<double>::infinity(), false, 0.0},
  };
  for (const Case& c : cases) {
    double frame = -1.0;
    EXPECT_EQ(table_.outputFrameAt(c.position, frame), c.ok) << c.position;
    EXPECT_NEAR(frame, c.frame, 1e-9) << c.position;
  }
}

TEST_F(WarpSegmentTableTest, LookupsRoundTrip) {
  size_t cursor = 0;
  // The step of 7.25 lands on fractional frames in both segments while the shared cursor moves
  // forward. Frame 101.5, for example, maps to source 1200.75 and back to 101.5.
  for (double frame = 0.0; frame < 300.0; frame += 7.25) {
    double position = 0.0;
    double back = 0.0;
    ASSERT_TRUE(table_.sourcePositionAt(frame, cursor, position));
    ASSERT_TRUE(table_.outputFrameAt(position, back));
    EXPECT_NEAR(back, frame, 1e-6);
  }
}

}  // namespace
}  // namespace tw::warp
