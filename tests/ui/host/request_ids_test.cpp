/*
 * Checks how the ids in page requests turn into track ids, scene numbers and layer numbers, and
 * how track ids turn back into the ids the page shows. The fixture builds a song of three tracks
 * with ids 10, 20 and 30 and publishes it as the runtime context; the resolve calls get the song
 * as an argument, the other track lookups rely on the published one. A form like "t2" counts list
 * positions from one, so with ids this far from the positions a mix-up of the two shows at once.
 */
#include "ui/host/request_ids.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime_context.h"
#include "session/tracks/track.h"
#include "support/small_song.h"

namespace tw {
namespace {

using nlohmann::json;

class RequestIdsTest : public ::testing::Test {
 protected:
  // Published here and cleared in the destructor body, which runs before song_ is destroyed, so
  // the context does not outlive the song it points to.
  RequestIdsTest() : song_(3, {10, 20, 30}) { PublishRuntimeContext({song_.get(), nullptr, nullptr, true, false}); }
  ~RequestIdsTest() override { ClearRuntimeContext(); }
  test::SmallSong song_;
};

// Parsing gives -1 for an unusable value and -2 for the master, which only the word reaches: the
// number -2 parses as -1. "T2x" takes the second track, id 20, and ignores the rest. The large
// value 4294967306 is 2^32 + 10.
TEST_F(RequestIdsTest, TrackIdFieldForms) {
  struct Case {
    json value;
    int parsed;
    // Stricter than the parsed value: the id must belong to a track in the list, so "12" parses as
    // 12 but resolves to -1, and the master resolves to -1 too.
    int resolved;
  } cases[] = {
      {7, 7, -1},        {-2, -1, -1},      {"master", -2, -1}, {"MASTER", -2, -1}, {"Master", -1, -1},
      {"t1", 10, 10},    {"t4", -1, -1},    {"t0", -1, -1},     {"t-1", -1, -1},    {"t", -1, -1},
      {"T2x", 20, 20},   {"12", 12, -1},    {"30", 30, 30},     {"abc", -1, -1},    {1.5, -1, -1},
      {nullptr, -1, -1}, {json::array(), -1, -1},
      // Beyond the int range: saturated, so no low bits name the track with id 10.
      {int64_t{4294967306}, 2147483647, -1}, {uint64_t{18446744073709551615u}, 2147483647, -1},
      {int64_t{-4294967286}, -1, -1},
  };
  for (const auto& c : cases) {
    const json request = {{"trackId", c.value}};
    EXPECT_EQ(ParseTrackIdField(request, "trackId"), c.parsed) << c.value.dump();
    // For the resolve a null trackId counts as absent and trackIndex decides, which the next test
    // covers.
    if (!c.value.is_null()) {
      EXPECT_EQ(ResolveRequestTrackId(song_.get(), request), c.resolved) << c.value.dump();
    }
  }
}

TEST_F(RequestIdsTest, TrackIndexWhenNoTrackIdAndTheResolvedRecord) {
  EXPECT_EQ(ResolveRequestTrackId(song_.get(), json{{"trackIndex", 0}}), 10);
  EXPECT_EQ(ResolveRequestTrackId(song_.get(), json{{"trackId", nullptr}, {"trackIndex", 1}}), 20);
  EXPECT_EQ(ResolveRequestTrackId(song_.get(), json{{"trackIndex", 3}}), -1);
  EXPECT_EQ(ResolveRequestTrackId(nullptr, json{{"trackIndex", 0}}), -1);
  // Never a throw: another type names no track, a boolean counts as 0 or 1, a fraction is cut
  // and a number beyond the int range saturates past the list's end.
  EXPECT_EQ(ResolveRequestTrackId(song_.get(), json{{"trackIndex", "0"}}), -1);
  EXPECT_EQ(ResolveRequestTrackId(song_.get(), json{{"trackIndex", json::object()}}), -1);
  EXPECT_EQ(ResolveRequestTrackId(song_.get(), json{{"trackIndex", true}}), 20);
  EXPECT_EQ(ResolveRequestTrackId(song_.get(), json{{"trackIndex", 1.9}}), 20);
  EXPECT_EQ(ResolveRequestTrackId(song_.get(), json{{"trackIndex", 1e20}}), -1);
  // The third track gets type 3 so that the record has a return track to report; "t3" is list
  // index 2, id 30.
  song_->tracks[2]->type = 3;
  RequestTrackRef ref;
  ASSERT_TRUE(ResolveRequestTrack(song_.get(), json{{"trackId", "t3"}}, ref));
  EXPECT_EQ(ref.trackId, 30);
  EXPECT_EQ(ref.trackIndex, 2);
  EXPECT_TRUE(ref.isReturnTrack);
  EXPECT_EQ(ref.kind, 3);
  EXPECT_FALSE(ResolveRequestTrack(song_.get(), json{{"trackId", "master"}}, ref));
}

// Scene ids count from one and come out from zero, "SC12" as 11, while layer numbers stay as
// written. After "Layer_" a negative number becomes 0, but after "l" or alone it gives -1.
TEST(RequestIdParsersTest, SceneAndLayerForms) {
  struct Case {
    const char* text;
    int value;
  } scenes[] = {{"sc1", 0}, {"SC12", 11}, {"sC3", 2}, {"sc0", -1}, {"sc", -1}, {"s1", -1}, {"xc1", -1}, {"sc-2", -1}},
    layers[] = {{"Layer_5", 5}, {"layer_5", 5}, {"L5", 5}, {"l5", 5}, {"5", 5}, {"Layer_0", 0}, {"Layer_-3", 0},
                {"l-3", -1}, {"-3", -1}, {"", -1}, {"Layer_", -1}, {"LAYER_5", -1}, {" 7", 7}};
  for (const auto& c : scenes) EXPECT_EQ(ParseSceneIdString(c.text), c.value) << c.text;
  for (const auto& c : layers) EXPECT_EQ(ParseLayerIdString(c.text), c.value) << c.text;
  int v = 0;
  // The number is above 2147483647, so the read fails instead of wrapping.
  EXPECT_FALSE(ParseLeadingInt("99999999999", v));
}

TEST_F(RequestIdsTest, DisplayIdsCountListPositions) {
  EXPECT_EQ(FormatTrackIdForUi(-2), "master");
  EXPECT_EQ(FormatTrackIdForUi(20), "t2");
  EXPECT_EQ(FormatTrackIdForUi(99), "");
  EXPECT_EQ(FormatTrackIdForUi(nullptr, 20), "");
}

TEST_F(RequestIdsTest, DisplayIdFollowsATrackThatMovedOrWentAfterItWasLookedUp) {
  std::vector<Track*>& tracks = song_.get()->tracks;
  // Looked up once before the move, so a remembered position would give a wrong answer below.
  ASSERT_EQ(FormatTrackIdForUi(30), "t3");
  // The order is now 30, 20, 10, so id 30 shows as "t1" and id 10 as "t3".
  std::swap(tracks[0], tracks[2]);
  EXPECT_EQ(FormatTrackIdForUi(30), "t1");
  EXPECT_EQ(FormatTrackIdForUi(10), "t3");
  Track* last = tracks.back();
  tracks.pop_back();
  EXPECT_EQ(FormatTrackIdForUi(10), "");
  EXPECT_EQ(FormatTrackIdForUi(30), "t1");
  // Puts the removed track back and undoes the swap, so the song has its three tracks in their
  // first order when the fixture takes it down.
  tracks.push_back(last);
  std::swap(tracks[0], tracks[2]);
}

}  // namespace
}  // namespace tw
