// The engine's lock-free reads of a track and a song: they never wait for the track's locks,
// and they race the core's setters of routing, PFL, the triggered flags and the BPM-note
// settings.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/track_block_rig.h"

namespace tw {
namespace {

std::vector<int> LiveChannels(const EngineTrack& t) {
  std::vector<int> out;
  for (int j = 0; j < t.engine_output_channel_count(); ++j) out.push_back(t.engine_output_channel(j));
  return out;
}

// The render reads the route and the channel list while another thread holds every routing
// lock of the track: the reads finish while the locks are still held (a read that waited for a
// lock would never return, since the holder releases only after the reads).
TEST(TrackEngineViewConcurrencyTest, RoutingReadsNeverWaitForTheTracksLocks) {
  test::TrackBlockRig rig(48000.0, 64);
  Track& t = *rig.track;
  t.set_outChs({1, 0});
  std::promise<void> locked;
  std::promise<void> readsDone;
  std::thread holder([&] {
    std::scoped_lock lock(t.trackMutex, t.channelsMutex, t.routingMutex, t.nameMutex);
    locked.set_value();
    readsDone.get_future().wait();
  });
  locked.get_future().wait();
  const EngineTrack& view = t;
  EXPECT_EQ(view.engine_output_route(), EngineOutputRoute::kOther);
  EXPECT_EQ(LiveChannels(view), (std::vector<int>{1, 0}));
  readsDone.set_value();
  holder.join();
}


TEST(TrackEngineViewConcurrencyTest, EngineReadsRaceTheRoutingAndBpmNoteSetters) {
  test::TrackBlockRig rig(48000.0, 64);
  rig.audio.outputs = 4;
  Track& t = *rig.track;
  Song& song = *rig.song;
  std::atomic<bool> readerStarted{false};
  std::atomic<bool> stop{false};
  std::atomic<int> invalid{0};
  std::thread reader([&] {
    const EngineTrack& view = t;
    readerStarted.store(true);
    while (!stop.load()) {
      const EngineOutputRoute route = view.engine_output_route();
      if (route != EngineOutputRoute::kMaster && route != EngineOutputRoute::kPfl &&
          route != EngineOutputRoute::kOther) {
        invalid.fetch_add(1);
      }
      for (int j = 0; j < view.engine_output_channel_count(); ++j) {
        const int c = view.engine_output_channel(j);
        if (c < -1 || c > 3) invalid.fetch_add(1);
      }
      (void)view.engine_is_pfl();
      (void)view.engine_is_triggered_for_recording();
      (void)song.bpmNoteMode.load();
      (void)song.bpmNoteBaseTempo.load();
      (void)song.heldBpmNote.load();
    }
  });
  while (!readerStarted.load()) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    t.set_output_bus(i % 2 ? "pfl" : "master");
    t.set_outChs({i % 4, (i + 1) % 4, (i + 2) % 4});
    t.set_output_bus_name(i % 3 ? "master" : "hw");
    t.set_pfl(i % 2 == 0);
    t.set_triggered_for_recording(i % 2 == 0);
    song.bpmNoteMode.store(i % 3);
    song.set_bpm(100.0 + i);
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(invalid.load(), 0);
}

// Another thread (a preferences apply reaching the master's tracks, a project restore) changes
// the channel lists while the block render maps them: the render reads only the published
// copies, so the race checker sees no unguarded read of the lists.
TEST(TrackEngineViewConcurrencyTest, BlocksRenderWhileAnotherThreadChangesTheChannelLists) {
  test::TrackBlockRig rig(48000.0, 64);
  rig.audio.outputs = 4;
  rig.addConstantLayer(0.25f, 0.25f, true);
  Track& t = *rig.track;
  t.set_engine_active(true);
  t.set_outChs({0, 1, 2});  // the widest list below, so that its buffers exist before the render
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i) {
      t.set_outChs(i % 2 ? std::vector<int32_t>{0, 1, 2} : std::vector<int32_t>{3});
      t.set_inChs(i % 2 ? std::vector<int32_t>{0} : std::vector<int32_t>{1, 0});
    }
  });
  rig.blocks(400);
  stop.store(true);
  setter.join();
  rig.blocks(1);
  const EngineTrack& view = t;
  EXPECT_EQ(LiveChannels(view).size(), static_cast<size_t>(view.engine_output_channel_count()));
}

}  // namespace
}  // namespace tw
