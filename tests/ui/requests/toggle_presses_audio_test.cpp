// Presses of a toggle heard on the real stream (the rig of playing_session_rig.h): a track plays a
// clip, and the page presses its mute twice in one turn, both presses reaching the core before it
// runs either of them (the core is held meanwhile, so nothing here depends on timing). Two
// presses are two flips: the track is heard as before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/requests/playing_session_rig.h"

namespace tw {
namespace {

constexpr int kTrack = 0;
constexpr double kHeard = 0.02;  // the clip plays at 0.1; a muted track gives 0

class TogglePressesTest : public test::PlayingSessionRig {
 protected:
  void BuildSession() override {
    AddTrack(kTrack);
    AddClip(kTrack, 0, true);
  }

  // The RMS level of the left channel the listener heard over the half second from `from`.
  double Level(size_t from) const {
    const std::vector<float>& left = capture_.channel(0);
    const size_t n = static_cast<size_t>(rate_) / 2;
    double sum = 0.0;
    for (size_t i = from; i < from + n; ++i) sum += static_cast<double>(left[i]) * left[i];
    return std::sqrt(sum / static_cast<double>(n));
  }
  // Runs the UI thread's part until the listener has heard the half second from `from`.
  bool HearHalfASecondFrom(size_t from) {
    return IdleUntil([&] { return capture_.frames() >= from + static_cast<size_t>(rate_) / 2; });
  }
};

TEST_F(TogglePressesTest, MutePressedTwiceInOneTurnOfThePageLeavesTheTrackHeard) {
  size_t from = capture_.frames();
  ASSERT_TRUE(HearHalfASecondFrom(from));
  ASSERT_GT(Level(from), kHeard) << "the clip is heard before the presses";

  const uint64_t revision = song_->editRevision.load();
  core_->stop();
  const nlohmann::json mute = {{"type", "toggleTrackMute"}, {"trackId", "t1"}};
  Send(mute);
  Send(mute);
  std::vector<bool> replies;
  for (const nlohmann::json& ack : view_->MessagesOfType("ack")) replies.push_back(ack.value("muted", false));
  EXPECT_EQ(replies, (std::vector<bool>{true, false}));
  ASSERT_TRUE(core_->resumePreservingDeferredState());

  // Both presses changed the track, each recorded.
  ASSERT_TRUE(IdleUntil([&] { return song_->editRevision.load() >= revision + 2; }));
  EXPECT_FALSE(song_->get_track_by_id(kTrack)->muted.load());
  from = capture_.frames();
  ASSERT_TRUE(HearHalfASecondFrom(from));
  EXPECT_GT(Level(from), kHeard) << "two presses of mute leave the track heard";
}

}  // namespace
}  // namespace tw
