/*
 * Asks for the waveform and the warp state of clip layers and checks the answers against samples
 * simple enough to work out by hand. ClipLayers fills one cell with five known clips before each
 * test, and the requests name them "l0" to "l4" in the order they were added. Most checks go
 * through the session's request path; one test calls ComputeClipWaveformPeaks directly to see its
 * refusals and the clip's cache. Warp state comes in two steps, a reply at once and a message from
 * a later pass.
 */
#include "ui/requests/waveform_requests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "ui/requests/grid_request_fixture.h"

namespace tw {
namespace {

using nlohmann::json;
using test::GridSession;
using test::kAudioTrack;
using test::kMidiTrack;
using test::With;

// Clips the tests put into the audio track's second cell, one layer each, in this order: a
// ramp of 1000 mono frames, 600 stereo frames (right = -left), 300 frames of three channels
// (channel c holds c + 1), an empty clip, and 400 mono frames holding a NaN run.
struct ClipLayers {
  // The lock is held across all the additions, as Add changes the song's structure without
  // locking. Changing their order would change the layer ids the tests ask for.
  explicit ClipLayers(Song& song) {
    std::lock_guard lock(song.structureMutex);
    std::vector<float> ramp(1000);
    for (int i = 0; i < 1000; ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
    Add(song, std::move(ramp), 1, 1000, "", "/takes/Ramp.FLAC");
    std::vector<float> stereo(1200);
    for (int i = 0; i < 600; ++i) {
      // Samples are interleaved: frame i has its left value at 2i and its right one at 2i + 1.
      stereo[2 * i] = static_cast<float>(i) / 600.0f;
      stereo[2 * i + 1] = -static_cast<float>(i) / 600.0f;
    }
    // The backslashes matter: the page must be told "stereo.wav" and not the whole path.
    Add(song, std::move(stereo), 2, 600, "WAV", "C:\\clips\\stereo.wav");
    std::vector<float> three(900);
    for (int i = 0; i < 300; ++i) {
      for (int c = 0; c < 3; ++c) three[3 * i + c] = static_cast<float>(c + 1);
    }
    Add(song, std::move(three), 3, 300, "", "");
    Add(song, {}, 1, 0, "", "");
    std::vector<float> gap(400, 0.5f);
    for (int i = 100; i < 150; ++i) gap[i] = std::numeric_limits<float>::quiet_NaN();
    // A path ending in a slash has no last part to show, so the page is told the whole of it.
    Add(song, std::move(gap), 1, 400, "", "/x/");
  }
  // The caller must hold structureMutex. Scene index 1 is the "sc2" of the requests.
  void Add(Song& song, std::vector<float> samples, int channels, int frames, const char* format, const char* path) {
    AudioClip* clip = song.create_AudioClip(std::move(samples), channels, frames, 48000, -1);
    clip->sourceFormat = format;
    clip->filePath = path;
    Layer* layer = song.get_scene(kAudioTrack, 1)->add_layer();
    layer->clip = clip;
    layer->slotFree = false;
  }
};

// `extra` replaces members of the same name as well as adding new ones. layerId is a json value so
// that a test can send a number where a string is due.
json Waveform(json layerId, json extra = json::object()) {
  json r = {{"type", "requestLayerWaveform"}, {"trackId", "0"}, {"sceneId", "sc2"}, {"layerId", layerId}};
  r.update(extra);
  return r;
}

class WaveformTest : public ::testing::Test {
 protected:
  // clips_ needs the song of grid_, so grid_ has to stay declared first.
  WaveformTest() : clips_(grid_.song()) {}
  // The one "layerWaveform" message the request answers.
  json ask(const json& request) {
    const auto messages = grid_.answer(request);
    EXPECT_EQ(messages.size(), 1u) << request;
    if (messages.size() != 1) return nullptr;
    EXPECT_EQ(messages[0]["type"], "layerWaveform");
    return messages[0];
  }
  GridSession grid_;
  ClipLayers clips_;
};

TEST_F(WaveformTest, PointsRangesAndChannels) {
  // maxPoints is clamped to 256..16384 and is 4096 when not given; the points per channel are then
  // the smaller of that and the frames in the range. Asking for 10 gives 256 points over 1000
  // frames, while asking for 100000 gives 1000, one per frame.
  struct Case {
    const char* name;
    json request;
    size_t points;  // per channel
    bool right;
    uint64_t rangeStart, rangeEnd;
    int32_t maxPoints;
  } cases[] = {
      {"too few points asked", Waveform("l0", {{"maxPoints", 10}}), 256, false, 0, 1000, 256},
      {"too many points asked", Waveform("l0", {{"maxPoints", 100000}}), 1000, false, 0, 1000, 16384},
      {"a range shorter than the points", Waveform("l0", {{"startFrame", 10}, {"endFrame", 20}}), 10, false, 10, 20, 4096},
      {"an end past the clip", Waveform("l0", {{"startFrame", -5}, {"endFrame", 5000}}), 1000, false, 0, 1000, 4096},
      {"a stereo clip", Waveform("l1"), 600, true, 0, 600, 4096},
      {"three channels show two", Waveform("l2"), 300, true, 0, 300, 4096},
      {"huge numbers saturate before the clamps",
       Waveform("l0", {{"maxPoints", 1e30}, {"startFrame", -1e300}, {"endFrame", json::parse("18446744073709551615")}}),
       1000, false, 0, 1000, 16384},
  };
  for (const Case& c : cases) {
    const json m = ask(c.request);
    EXPECT_FALSE(m.contains("error")) << c.name << m.dump().substr(0, 200);
    // Each point is a minimum followed by a maximum, hence twice as many values as points.
    EXPECT_EQ(m["peaksL"].size(), 2 * c.points) << c.name;
    EXPECT_EQ(m.contains("peaksR"), c.right) << c.name;
    if (c.right) {
      EXPECT_EQ(m["peaksR"].size(), 2 * c.points) << c.name;
    }
    EXPECT_EQ(m["rangeStartFrame"], c.rangeStart) << c.name;
    EXPECT_EQ(m["rangeEndFrame"], c.rangeEnd) << c.name;
    // The answer carries the clamped limit, not the number of points that came out.
    EXPECT_EQ(m["maxPoints"], c.maxPoints) << c.name;
  }
  // One point per frame: the minimum is the maximum; three channels show channels 0 and 1.
  const json range = ask(Waveform("l0", {{"startFrame", 10}, {"endFrame", 20}}));
  // Frame 10 of the ramp holds 10 / 1000, so both values of the first point are 0.01.
  EXPECT_FLOAT_EQ(range["peaksL"][0].get<float>(), 0.01f);
  EXPECT_FLOAT_EQ(range["peaksL"][1].get<float>(), 0.01f);
  const json three = ask(Waveform("l2"));
  EXPECT_EQ(three["peaksL"][0], 1.0);
  EXPECT_EQ(three["peaksR"][1], 2.0);
  // The clip's real channel count is told, though only two channels are drawn.
  EXPECT_EQ(three["channels"], 3);
  const json stereo = ask(Waveform("l1", {{"maxPoints", 256}}));
  // With 600 frames in 256 points a point spans more than one frame, so its two values differ. The
  // right channel is the left one negated, which makes its minimum the negated maximum of the
  // left.
  EXPECT_EQ(stereo["peaksR"][0].get<double>(), -stereo["peaksL"][1].get<double>());
}

TEST_F(WaveformTest, WhatThePageIsToldOfTheClip) {
  const json flac = ask(Waveform("l0"));
  // This clip was given no source format, so the codec comes from the extension of its path.
  EXPECT_EQ(flac["codec"], "FLAC");
  EXPECT_EQ(flac["sourceFileName"], "Ramp.FLAC");
  EXPECT_EQ(flac["sampleRate"], 48000.0);
  EXPECT_EQ(flac["totalFrames"], 1000);
  EXPECT_EQ(flac["clipPeakAbs"], 1.0);
  EXPECT_EQ(flac["bitDepth"], 32);
  EXPECT_EQ(flac["sampleFormat"], "float32");
  // The id comes back as the string that was sent.
  EXPECT_EQ(flac["trackId"], "0");
  const json wav = ask(Waveform("l1"));
  EXPECT_EQ(wav["codec"], "WAV");
  EXPECT_EQ(wav["sourceFileName"], "stereo.wav");
  const json none = ask(Waveform("l2"));
  // With neither a format nor a path the members are left out, not sent empty.
  EXPECT_FALSE(none.contains("codec"));
  EXPECT_FALSE(none.contains("sourceFileName"));
  EXPECT_EQ(ask(Waveform("l4"))["sourceFileName"], "/x/");
}

TEST_F(WaveformTest, ANanRunGivesEmptyPoints) {
  const json m = ask(Waveform("l4", {{"maxPoints", 256}, {"startFrame", 90}, {"endFrame", 160}}));
  const json& peaks = m["peaksL"];
  // The range has 70 frames, fewer than the 256 points allowed, so each frame gets its own pair:
  // 140 values.
  ASSERT_EQ(peaks.size(), 140u);
  for (size_t frame = 90; frame < 160; ++frame) {
    // Frames 100 to 149 hold NaN and must come out as 0, since JSON has no NaN. Frame 100 sits at
    // indices 20 and 21.
    const double expected = frame >= 100 && frame < 150 ? 0.0 : 0.5;
    EXPECT_EQ(peaks[2 * (frame - 90)], expected) << frame;
    EXPECT_EQ(peaks[2 * (frame - 90) + 1], expected) << frame;
  }
}

// The range is clamped before it is judged: a start of 4000 becomes 1000, the clip's length, and
// with an end of 20 it is empty, so 1000 and 20 are what is sent back.
TEST_F(WaveformTest, Failures) {
  struct Case {
    json request;
    const char* error;
    bool described;  // the clip's members are there
    uint64_t rangeStart, rangeEnd;
  } cases[] = {
      {Waveform("l9999"), "invalidLayerTarget", false, 0, 0},
      {With(Waveform("l0"), {{"trackId", "master"}}), "invalidLayerTarget", false, 0, 0},
      {{{"type", "requestLayerWaveform"}, {"trackId", "1"}, {"sceneId", "sc1"}, {"layerId", "0"}}, "audioClipNotAvailable",
       true, 0, 0},
      {Waveform("l3"), "emptyRange", true, 0, 0},
      {Waveform("l0", {{"startFrame", 1000}}), "emptyRange", true, 1000, 1000},
      {Waveform("l0", {{"startFrame", 4000}, {"endFrame", 20}}), "emptyRange", true, 1000, 20},
      {Waveform(0), "invalidRequest", false, 0, 0},
  };
  for (const Case& c : cases) {
    const json m = ask(c.request);
    EXPECT_EQ(m["error"], c.error) << c.request;
    // A failure still carries an empty left array, so the member is there in either case.
    EXPECT_EQ(m["peaksL"], json::array()) << c.request;
    EXPECT_FALSE(m.contains("peaksR")) << c.request;
    EXPECT_EQ(m["rangeStartFrame"], c.rangeStart) << c.request;
    EXPECT_EQ(m["rangeEndFrame"], c.rangeEnd) << c.request;
    if (!c.described) {
      EXPECT_EQ(m["sampleRate"], 0.0) << c.request;
      EXPECT_EQ(m["totalFrames"], 0) << c.request;
      EXPECT_EQ(m["clipPeakAbs"], 0.0) << c.request;
    }
  }
}

TEST_F(WaveformTest, AClipThatLeftOrChangedGivesNoPeaks) {
  Song& song = grid_.song();
  int32_t rampId = -1;
  {
    // Layers and clips are reached under the structure lock; only the id is taken out of it.
    std::lock_guard lock(song.structureMutex);
    rampId = song.get_scene(kAudioTrack, 1)->layers[0]->clip->id;
  }
  std::vector<float> left, right;
  EXPECT_TRUE(ComputeClipWaveformPeaks(&song, rampId, 1, 300, 0, 1000, left, right));
  EXPECT_EQ(left.size(), 600u);
  // The channel count passed in must match the clip's. The ramp is mono, so 2 stands for a clip
  // that changed since it was looked up, and the peaks of the earlier call must be cleared.
  EXPECT_FALSE(ComputeClipWaveformPeaks(&song, rampId, 2, 300, 0, 1000, left, right));
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(ComputeClipWaveformPeaks(&song, 777, 1, 300, 0, 1000, left, right));
  // The start lies at the clip's end, so nothing is left once the end is cut to 1000.
  EXPECT_FALSE(ComputeClipWaveformPeaks(&song, rampId, 1, 300, 1000, 5000, left, right));
  EXPECT_FALSE(ComputeClipWaveformPeaks(nullptr, rampId, 1, 300, 0, 1000, left, right));
  // The whole clip goes through the clip's cache, a range never.
  AudioClip* ramp = nullptr;
  {
    std::lock_guard lock(song.structureMutex);
    ramp = song.get_AudioClip(rampId);
  }
  // The key still shows the 300 points of the whole-clip call above. The range from frame 5 asks
  // for 256 and must leave that key alone.
  EXPECT_EQ(ramp->peaksKey.buckets, 300);
  EXPECT_TRUE(ComputeClipWaveformPeaks(&song, rampId, 1, 256, 5, 1000, left, right));
  EXPECT_EQ(ramp->peaksKey.buckets, 300);
  // A pin left behind would show here, after successes and refusals alike.
  EXPECT_FALSE(ramp->is_pinned());
}

TEST_F(WaveformTest, WarpStateIsPublishedByTheCore) {
  const json request = {{"type", "requestLayerWarpState"}, {"trackId", 0}, {"sceneId", "sc2"}, {"layerId", "l1"}};
  // Compares the whole object, so an extra member fails too. The extra parentheses keep the macro
  // from splitting the braces at their commas.
  EXPECT_EQ(grid_.reply(request), (json{{"ok", true}, {"trackId", 0}, {"sceneId", "sc2"}, {"layerId", "l1"},
                                        {"accepted", true}, {"publishPending", true}}));
  // The message appears only once the session has made a pass, and it names the track "t1" and the
  // layer "1" where the request said 0 and "l1".
  const auto warp = GridSession::ofType(grid_.pass(), "layerWarpStateChanged");
  ASSERT_EQ(warp.size(), 1u);
  EXPECT_EQ(warp[0], (json{{"type", "layerWarpStateChanged"}, {"trackId", "t1"}, {"sceneId", "sc2"}, {"layerId", "1"},
                           {"enabled", false}, {"markers", json::array()}}));
  struct Case {
    json request;
    const char* error;
  } cases[] = {
      {With(request, {{"layerId", "l9999"}}), "invalidLayerTarget"},
      {With(request, {{"trackId", kMidiTrack}, {"sceneId", "sc1"}, {"layerId", "0"}}), "audioClipNotAvailable"},
      {With(request, {{"sceneId", 2}}), "invalidRequest"},
  };
  for (const Case& c : cases) {
    const json reply = grid_.reply(c.request);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], c.error) << c.request;
    EXPECT_EQ(reply["trackId"], c.request["trackId"]);
    EXPECT_FALSE(reply.contains("uiBus"));
  }
  // The request is the one that succeeded above, so the full bus is the only reason left for it to
  // fail.
  grid_.fillCommandBus();
  const json full = grid_.reply(request);
  EXPECT_EQ(full["error"], "queueUnavailableOrFull");
  EXPECT_FALSE(full.contains("uiBus"));
  // Empties the bus again, so the session is not torn down with it full.
  grid_.drainCommandBus();
}

}  // namespace
}  // namespace tw
