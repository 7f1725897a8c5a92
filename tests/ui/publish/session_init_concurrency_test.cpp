// The session snapshot and the track state read a track's record-monitor, mixer, MIDI and
// internal-input settings on the UI thread while the core's commands set them: no read overlaps
// a write. Also run under ThreadSanitizer.
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/small_song.h"
#include "ui/publish/session_init.h"

namespace tw {
namespace {

TEST(SessionInitConcurrencyTest, TrackSnapshotsReadWhileTheCoreChangesTheTracksSettings) {
  test::SmallSong song(1, {1, 2});
  Track* track = song->get_track_by_id(1);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread ui([&] {
    while (!stop.load()) {
      std::lock_guard lock(song->structureMutex);
      const TrackInitSnapshot s = CaptureTrackInitSnapshot(track, 0);
      (void)BuildTrackInitJson(s);
      (void)track->make_state();
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000 || reads.load() < 50; ++i) {
    const bool odd = i % 2 != 0;
    track->set_rm_start_with_master(odd);
    track->set_rm_start_with_transport(!odd);
    track->set_rm_link_start(odd);
    track->set_rm_max_record_seconds(1 + i % 60);
    track->set_autospread(odd);
    track->set_layers_random_panning(!odd);
    track->set_continuous_overdub(odd);
    track->set_reverse_sync_mode(i % 2);
    track->set_selected(odd);
    track->set_pan(static_cast<float>(i % 10) / 10.0f);
    track->set_feedback(static_cast<float>(i % 5) / 5.0f);
    track->set_fx_send(i % 4, 0.5f);
    track->set_eq_band(i % 3, 0.25f);
    track->set_midi_output_mode(i % 3);
    track->set_internal_input_source_kind(i % 3);
    track->set_internal_input_source_track_id(i % 4);
    track->set_internal_input_tap_point(i % 2);
  }
  stop.store(true);
  ui.join();
  track->set_rm_start_with_master(true);
  EXPECT_TRUE(CaptureTrackInitSnapshot(track, 0).rmStartWithMaster);
}

}  // namespace
}  // namespace tw
