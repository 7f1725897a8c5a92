// The launch-state and slot flags the core thread writes while the UI thread builds a track's
// state from them. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/ui_buses.h"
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
      std::lock_guard lock(song->structureMutex);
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

// The plain settings the core writes on every edit and every pass (solo, reverse, play lock,
// scene, quantize mode, send mask, arm, auto-monitor behaviour, a layer's id, the transport
// counters) while the UI thread builds the track state and the session snapshot from them.
TEST(SnapshotBuildersConcurrencyTest, StatesBuiltWhileTheCoreChangesTrackSettingsAndTheTransport) {
  test::SmallSong song(1, {1, 1});
  Track* track = song->get_track_by_id(1);
  AudioClip* clip = song->create_AudioClip(std::vector<float>(2 * 4410, 0.0f), 2, 4410, 44100, -1);
  Layer* layer = track->scenes[0]->add_layer_from_pool(clip->id);
  ASSERT_NE(layer, nullptr);
  CreateUiBuses();

  std::atomic<bool> done{false};
  std::atomic<int> states{0};
  std::thread ui([&] {
    while (!done.load()) {
      std::lock_guard lock(song->structureMutex);
      const TrackState s = track->make_state();
      if (s.currentScene < 0 || s.currentScene > 1) ADD_FAILURE() << "scene " << s.currentScene;
      publishSessionSnapshot(song.get(), nullptr);
      DrainCoreCommandQueue(false);
      states.fetch_add(1);
    }
  });

  for (int round = 0; round < 2000 || states.load() < 20; ++round) {
    const bool odd = round % 2 != 0;
    track->set_is_solo(odd);
    track->set_reverse(odd);
    track->set_play_lock(odd);
    track->set_quantize_mode(round % 4);
    // The track has one scene: index 1 names none, and a builder must never look it up.
    track->currentSceneIndex = round % 2;
    track->fxPreMask = round % 16;
    track->set_armed(odd);
    track->set_monitor_auto_behavior(round % 3 - 1);
    layer->Id = round % 8;
    for (int i = 0; i < 3; ++i) song->transportCounters[i] = round % (i + 2);
    song->transportPosition = static_cast<double>(round % 100) / 100.0;
  }
  done.store(true);
  ui.join();
  DestroyUiBuses();
}

}  // namespace
}  // namespace tw
