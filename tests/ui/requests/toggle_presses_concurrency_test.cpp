// The page presses a toggle while the core thread runs the presses before it: whether the core
// has run the earlier ones or not when a press comes (the press's ledger says which, the core
// noting each press it ran), the reply is the value that press leaves, and the track ends as
// many presses say.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/requests/grid_request_fixture.h"

namespace tw {
namespace {

using nlohmann::json;
using test::GridSession;
using test::kAudioTrack;

TEST(TogglePressesConcurrency, EachReplyIsTheValueItsPressLeavesWhateverTheCoreHasRun) {
  GridSession grid;
  std::atomic<bool> done{false};
  std::thread core([&] {
    while (!done.load()) grid.rig_.runPasses(1);
  });

  const json mute = {{"type", "toggleTrackMute"}, {"trackId", kAudioTrack}};
  bool expected = false;
  int taken = 0;
  for (int press = 0; press < 300; ++press) {
    const json reply = grid.reply(mute);
    if (!reply.value("ok", false)) continue;  // a full bus took nothing, and the value stays
    expected = !expected;
    ++taken;
    ASSERT_EQ(reply["muted"], expected) << "press " << press;
    if (press % 16 == 0) grid.pump();
  }
  done.store(true);
  core.join();
  grid.rig_.runPasses(2);
  EXPECT_GT(taken, 0);
  EXPECT_EQ(grid.song().get_track_by_id(kAudioTrack)->muted.load(), expected);
}

}  // namespace
}  // namespace tw
