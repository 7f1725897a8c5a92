// The launch-state and slot flags the core thread writes while the UI thread builds a track's
// state from them. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/commands/ui_snapshot_builders.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/small_song.h"

namespace tw {
namespace {

TEST(SnapshotBuildersConcurrencyTest, StatesBuiltWhileTheCoreFiresAndStopsCells) {
  test::SmallSong song(1, {1});
  Track* track = song->get_track_by_id(1);
  Scene* cell = track->scenes[0];
  AudioClip* clip = song->create_AudioClip(std::vector<float>(2 * 4410, 0.0f), 2, 4410, 44100, -1);
  Layer* first = cell->add_layer_from_pool(clip->id);
  Layer* second = cell->add_layer_from_pool(clip->id);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  std::atomic<bool> done{false};
  std::atomic<int> states{0};
  std::thread ui([&] {
    while (!done.load()) {
      std::lock_guard<std::recursive_mutex> lock(song->structureMutex);
      const TrackState s = track->make_state();
      if (s.numLayers < 1 || s.numLayers > 2) ADD_FAILURE() << "layer count " << s.numLayers;
      states.fetch_add(1);
    }
  });

  // The core side: launch and stop the cell, pend and cancel launches, and take the second
  // slot back and forth as an undo and redo do.
  for (int round = 0; round < 2000 || states.load() < 50; ++round) {
    track->fire(false);
    track->set_triggered_for_playing(true);
    track->set_triggered_for_recording(round % 2 == 0);
    cell->release_layer(second, true);
    track->set_triggered_for_playing(false);
    track->set_triggered_for_recording(false);
    track->stop();
    second->playing = true;
    ASSERT_TRUE(cell->restore_released_layer());
  }
  done.store(true);
  ui.join();
  const TrackState last = makeTrackState(song.get(), 1);
  EXPECT_EQ(last.numLayers, 2);
  EXPECT_FALSE(last.isTriggeredForPlaying);
}

}  // namespace
}  // namespace tw
