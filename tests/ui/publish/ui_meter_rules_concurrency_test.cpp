// The meter rules read a track's arm and auto-monitor behaviour on the UI thread while the core
// sets them: no read overlaps a write.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "session/tracks/track.h"
#include "support/small_song.h"
#include "ui/publish/ui_meter_rules.h"

namespace tw {
namespace {

TEST(MeterRulesConcurrencyTest, LivenessReadWhileTheCoreSetsArmAndAutoBehaviour) {
  test::SmallSong song(1, {1});
  Track* track = song->get_track_by_id(1);
  track->set_monitor_style(0);  // auto: arm and behaviour decide
  track->engineActive.store(true);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread ui([&] {
    while (!stop.load()) {
      (void)IsTrackMeterLive(track);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000 || reads.load() < 50; ++i) {
    track->set_armed(i % 2 == 0);
    track->set_monitor_auto_behavior(i % 3 - 1);
  }
  stop.store(true);
  ui.join();
  track->set_armed(true);
  EXPECT_TRUE(IsTrackMeterLive(track));
}

}  // namespace
}  // namespace tw
