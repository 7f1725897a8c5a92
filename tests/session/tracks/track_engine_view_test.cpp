// The track and song as the engine sees them: the route kind and output channel list that the
// block render reads without the track's routing locks, and the engine track list published
// beside the song's track snapshot.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/engine_session.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/track_block_rig.h"

namespace tw {
namespace {

// Reads the list through the two EngineTrack calls instead of outChannels, so a setter that
// changed the track's own list without publishing it shows up as a mismatch.
std::vector<int> LiveChannels(const EngineTrack& t) {
  std::vector<int> out;
  for (int j = 0; j < t.engine_output_channel_count(); ++j) out.push_back(t.engine_output_channel(j));
  return out;
}

// Every setter that changes the output target also changes the route kind the render reads,
// and every change of the channel list reaches the lock-free copy.
TEST(TrackEngineViewTest, RouteKindAndChannelListFollowEveryRoutingSetter) {
  struct Case {
    const char* what;
    std::function<void(Track&)> change;
    EngineOutputRoute route;
    std::string target;
    std::vector<int> channels;
  };
  // The rows run in order on one track, so each starts from what the row before it left and they
  // cannot be reordered freely. Choosing a bus keeps the channels: "bus name pfl" still expects
  // {3, 2, 1} from "device channels". Setting channels moves the route to kOther and empties the
  // target.
  const std::vector<Case> cases = {
      {"a new track", [](Track&) {}, EngineOutputRoute::kMaster, "master", {0, 1}},
      {"bus pfl", [](Track& t) { t.set_output_bus("pfl"); }, EngineOutputRoute::kPfl, "pfl", {0, 1}},
      {"bus master", [](Track& t) { t.set_output_bus("master"); }, EngineOutputRoute::kMaster, "master", {0, 1}},
      {"an unknown bus is refused", [](Track& t) { t.set_output_bus("other"); }, EngineOutputRoute::kMaster,
       "master", {0, 1}},
      {"device channels", [](Track& t) { t.set_outChs({3, 2, 1}); }, EngineOutputRoute::kOther, "", {3, 2, 1}},
      {"bus name pfl", [](Track& t) { t.set_output_bus_name("pfl"); }, EngineOutputRoute::kPfl, "pfl", {3, 2, 1}},
      {"bus name other", [](Track& t) { t.set_output_bus_name("hw 3/4"); }, EngineOutputRoute::kOther, "hw 3/4",
       {3, 2, 1}},
      {"bus name master", [](Track& t) { t.set_output_bus_name("master"); }, EngineOutputRoute::kMaster, "master",
       {3, 2, 1}},
      {"a shorter list", [](Track& t) { t.set_outChs({1}); }, EngineOutputRoute::kOther, "", {1}},
      {"channels past the device", [](Track& t) { t.set_outChs({0, 9}); }, EngineOutputRoute::kOther, "", {0, 1}},
  };
  test::TrackBlockRig rig(48000.0, 64);
  // Must be set before the rows run: with four outputs {3, 2, 1} is kept whole, while {0, 9} reads
  // back as {0, 1}.
  rig.audio.outputs = 4;
  Track& t = *rig.track;
  for (const Case& c : cases) {
    c.change(t);
    EXPECT_EQ(t.engine_output_route(), c.route) << c.what;
    EXPECT_EQ(t.get_output_target(), c.target) << c.what;
    EXPECT_EQ(LiveChannels(t), c.channels) << c.what;
    // The index just past the end and a negative index both read as -1, so a bad index yields no
    // channel.
    EXPECT_EQ(t.engine_output_channel(static_cast<int>(c.channels.size())), -1) << c.what;
    EXPECT_EQ(t.engine_output_channel(-1), -1) << c.what;
  }
}

TEST(TrackEngineViewTest, AudioReadyFitsTheLockFreeChannelListToTheDevice) {
  test::TrackBlockRig rig(48000.0, 64);
  rig.audio.outputs = 1;
  rig.track->set_outChs({0});
  // Written directly, past set_outChs, so nothing has fitted the two channels to the single output
  // yet; onAudioReady has to do it and publish {0}.
  rig.track->outChannels = {0, 1};
  rig.track->onAudioReady();
  EXPECT_EQ(LiveChannels(*rig.track), (std::vector<int>{0}));
}

TEST(TrackEngineViewTest, EngineTrackListIsPublishedBesideTheTrackSnapshot) {
  test::TrackBlockRig rig(48000.0, 64);
  Song& song = *rig.song;
  Track* second = song.add_track(1, 0, 0, false);
  Track* third = song.add_track(2, 0, 0, false);
  // Puts the newest track first, so a list published in order of creation would fail the checks on
  // index 0 below.
  song.move_track(2, 0);
  const auto tracks = song.get_track_snapshot();
  const auto engineTracks = song.engine_track_snapshot();
  ASSERT_EQ(engineTracks->size(), tracks->size());
  for (size_t i = 0; i < tracks->size(); ++i) {
    EXPECT_EQ((*engineTracks)[i], static_cast<EngineTrack*>((*tracks)[i])) << i;
  }
  EXPECT_EQ((*engineTracks)[0], static_cast<EngineTrack*>(third));
  EXPECT_EQ((*engineTracks)[0]->engine_track_id(), third->id);
  // Both snapshots are fetched again here, since the ones held above were taken before the
  // deletion.
  song.delete_track(second);
  EXPECT_EQ(song.engine_track_snapshot()->size(), song.get_track_snapshot()->size());
}

}  // namespace
}  // namespace tw
