/*
 * Checks the message that gives the page its session, partly against stored JSON files and partly
 * field by field. The builder is called first without a song, then with a small song that a
 * fixture publishes as the runtime context and withdraws again. The song tests write track and
 * song fields directly and then build the message, so what they see is the builder's own scaling,
 * clamping and naming. Fields that change between runs are taken out before a comparison with a
 * stored file.
 */
#include "ui/publish/session_init.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>

#include "runtime/runtime_context.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/small_song.h"
#include "support/test_fixtures.h"

namespace tw {
namespace {

using nlohmann::json;

// A missing file is not reported by the stream; parsing the empty input throws, which fails the
// calling test.
json ReadGolden(const std::string& name) {
  std::ifstream in(test::Fixture("ui/" + name));
  return json::parse(in);
}

// The fields that differ from run to run: the session generation and the bus counters.
json WithoutRunFields(json message) {
  // The message is a copy, so the caller's own keeps these fields. Erasing an absent key does
  // nothing, which the message without a song relies on.
  message.erase("projectSessionGeneration");
  message.erase("uiBus");
  return message;
}

TEST(SessionInitTest, WithoutASongTheDefaultsMatchTheGoldenFile) {
  const json message = BuildSessionInitJson(nullptr, true);
  EXPECT_FALSE(message.contains("projectSessionGeneration"));
  // The bus counters are checked here for their presence, because the comparison below removes
  // them.
  EXPECT_TRUE(message["uiBus"].is_object());
  EXPECT_EQ(WithoutRunFields(message), ReadGolden("session_init_no_song.json"));
  EXPECT_FALSE(BuildSessionInitJson(nullptr).contains("fullReset"));
}

class SessionInitSongTest : public ::testing::Test {
 protected:
  SessionInitSongTest() : song_(3, {4, 9}) {
    PublishRuntimeContext({song_.get(), nullptr, nullptr, true, false});
  }
  // The context holds a plain pointer to the song. Clearing it in the destructor body comes before
  // song_ is destroyed, so it never points to a dead song.
  ~SessionInitSongTest() override { ClearRuntimeContext(); }

  Track* TrackAt(size_t i) { return song_->tracks[i]; }

  test::SmallSong song_;
};

TEST_F(SessionInitSongTest, TwoTrackSessionMatchesTheGoldenFile) {
  Track* first = TrackAt(0);
  Track* second = TrackAt(1);
  first->name = "Drums";
  // JSON has no NaN, so the builder has to replace it, just as it must handle the values beyond
  // the ends of the range.
  first->fx = {1.7f, -0.2f, std::numeric_limits<float>::quiet_NaN(), 0.1f};
  first->eq = {3.5f, -40.0f, 0.25f};
  first->outputTarget = "pfl";
  first->type = 2;
  first->scenes[1]->StopButtonEnabled = false;
  {
    std::lock_guard lock(first->pluginInfoMutex);
    first->missingPlugin[3] = true;
    first->missingPluginName[3] = "Lost Synth";
  }
  second->name = "Bass";
  second->internalInputSourceKind = 1;
  second->internalInputSourceTrackId = first->id;
  song_->refresh_scene_names();
  song_->set_scene_name(1, "Verse");
  song_->GlobalMidiSwingRatio = 0.625f;
  song_->GlobalMidiSwingResolution = 2;

  const json message = BuildSessionInitJson(song_.get(), false);
  EXPECT_EQ(message["projectSessionGeneration"], song_->projectSessionGeneration.load());
  json expected = ReadGolden("session_init_two_tracks.json");
  json actual = WithoutRunFields(message);
  actual.erase("transportEpoch");
  EXPECT_EQ(actual, expected) << actual.dump(1);
}

TEST_F(SessionInitSongTest, SwingIsScaledAndClamped) {
  struct Case {
    float ratio;
    // The offset from 0.5 is multiplied by 6 and cut off at 1: 0.625 gives 0.125 * 6 = 0.75, while
    // 0.75 would give 1.5 and becomes 1.
    double swing;
  } cases[] = {{0.5f, 0.0}, {0.625f, 0.75}, {0.75f, 1.0}};
  for (const auto& c : cases) {
    song_->GlobalMidiSwingRatio = c.ratio;
    EXPECT_DOUBLE_EQ(BuildSessionInitJson(song_.get())["globalMidiSwing"].get<double>(), c.swing) << c.ratio;
  }
}

TEST_F(SessionInitSongTest, EmptyListPositionsKeepTheirIndexAndTheSourceOfADeletedTrackIsNull) {
  Track* removed = TrackAt(0);
  Track* kept = TrackAt(1);
  kept->internalInputSourceKind = 1;
  kept->internalInputSourceTrackId = 77;  // no such track
  {
    std::lock_guard lock(song_->structureMutex);
    // The empty place moves the second track to index 2. The message skips the gap but does not
    // renumber, so the track goes out as t3 and not as t2.
    song_->tracks.insert(song_->tracks.begin() + 1, nullptr);
  }
  const json tracks = BuildSessionInitJson(song_.get())["tracks"];
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]["id"], "t1");
  EXPECT_EQ(tracks[1]["index"], 2);
  EXPECT_EQ(tracks[1]["id"], "t3");
  EXPECT_TRUE(tracks[1]["internalInputSourceTrackId"].is_null());
  {
    // The empty entry is taken out again so that the song is torn down with real tracks only.
    std::lock_guard lock(song_->structureMutex);
    song_->tracks.erase(song_->tracks.begin() + 1);
  }
  (void)removed;
}

TEST_F(SessionInitSongTest, MasterAsInternalSourceIsMinusTwo) {
  TrackAt(0)->internalInputSourceKind = 2;
  // The master has no track id, so a fixed number stands in its place; null is what a deleted
  // source track gives.
  EXPECT_EQ(BuildSessionInitJson(song_.get())["tracks"][0]["internalInputSourceTrackId"], -2);
}

}  // namespace
}  // namespace tw
