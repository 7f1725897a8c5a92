// The engine block render over a real session while another thread holds every track's locks, or
// sleeps in the middle of reading or publishing the track list.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/audio_server.h"
#include "runtime/snapshot_cell.h"
#include "session/engine_session_rig.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/snapshot_cell_test_access.h"

namespace tw {

struct SongTestAccess {
  static SnapshotCell<PublishedTrackLists>& trackLists(Song& song) { return song.trackLists_; }
};

namespace {

TEST(EngineRenderConcurrencyTest, BlocksRenderWhileAnotherThreadHoldsEveryTracksLocks) {
  test::EngineSessionRig rig;
  rig.betweenBlocks();
  rig.server.updateBuffers();
  // Holders of a dozen tracks' locks each (one thread may hold only so many locks under the
  // race checker), released only once the blocks below are done: a render that waited for any
  // of these locks would never get there.
  constexpr size_t kTracksPerHolder = 12;
  std::promise<void> rendered;
  std::shared_future<void> renderedDone = rendered.get_future().share();
  std::vector<std::promise<void>> locked((rig.tracks.size() + kTracksPerHolder - 1) / kTracksPerHolder);
  std::vector<std::thread> holders;
  for (size_t h = 0; h < locked.size(); ++h) {
    holders.emplace_back([&, h] {
      std::vector<std::unique_lock<PiMutex>> locks;
      for (size_t i = h * kTracksPerHolder; i < std::min(rig.tracks.size(), (h + 1) * kTracksPerHolder); ++i) {
        Track* t = rig.tracks[i];
        locks.emplace_back(t->trackMutex);
        locks.emplace_back(t->channelsMutex);
        locks.emplace_back(t->routingMutex);
        locks.emplace_back(t->nameMutex);
      }
      locked[h].set_value();
      renderedDone.wait();
    });
  }
  for (std::promise<void>& p : locked) p.get_future().wait();
  const uint64_t before = rig.server.outputWriteIndex.load();
  for (int i = 0; i < 4; ++i) rig.server.updateBuffers();
  const uint64_t after = rig.server.outputWriteIndex.load();
  rendered.set_value();
  for (std::thread& t : holders) t.join();
  EXPECT_EQ(after, before + 4);
}

void PinThisThreadTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// The holder of the track list runs at the lowest priority there is and shares one CPU with the
// render, which runs at the core thread's real-time class where the machine grants it: a render
// that waited for the holder would wait for good, since the holder sleeps until the render is
// done (or the test gives up).
TEST(EngineRenderConcurrencyTest, BlocksRenderFromTheListTheyHaveWhileALowerPriorityThreadSleepsMidReadOrMidPublish) {
  using Hold = std::function<void(test::EngineSessionRig&, const std::function<void()>& sleep)>;
  struct Case {
    const char* what;
    Hold hold;
    bool publishMeanwhile;  // the test thread publishes once the holder sleeps
  };
  const Case cases[] = {
      {"a reader stopped after pinning the published list",
       [](test::EngineSessionRig& rig, const std::function<void()>& sleep) {
         SnapshotCell<PublishedTrackLists>& cell = SongTestAccess::trackLists(*rig.song);
         void* pinned = SnapshotCellTestAccess::pin(cell);
         sleep();
         SnapshotCellTestAccess::unpin(cell, pinned);
       },
       false},
      {"a reader stopped after pinning a list published over since",
       [](test::EngineSessionRig& rig, const std::function<void()>& sleep) {
         SnapshotCell<PublishedTrackLists>& cell = SongTestAccess::trackLists(*rig.song);
         void* pinned = SnapshotCellTestAccess::pin(cell);
         sleep();
         SnapshotCellTestAccess::unpin(cell, pinned);
       },
       true},
      {"a publisher stopped between filling its list and publishing it",
       [](test::EngineSessionRig& rig, const std::function<void()>& sleep) {
         std::lock_guard lock(rig.song->structureMutex);
         SnapshotCell<PublishedTrackLists>& cell = SongTestAccess::trackLists(*rig.song);
         auto fresh = std::make_shared<PublishedTrackLists>();
         for (Track* t : rig.tracks) {
           fresh->tracks.push_back(t);
           fresh->engine.push_back(t);
         }
         void* staged = SnapshotCellTestAccess::stage(cell, std::shared_ptr<const PublishedTrackLists>(std::move(fresh)));
         sleep();
         SnapshotCellTestAccess::commit(cell, staged);
       },
       false},
  };
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;

  test::EngineSessionRig rig;
  rig.betweenBlocks();
  rig.server.updateBuffers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> holding;
    std::promise<void> wake;
    std::shared_future<void> woken = wake.get_future().share();
    std::thread holder([&] {
      PinThisThreadTo(cpu);
      sched_param idle{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
      c.hold(rig, [&] {
        holding.set_value();
        woken.wait();
      });
    });
    holding.get_future().wait();
    if (c.publishMeanwhile) {
      std::lock_guard lock(rig.song->structureMutex);
      rig.song->publish_track_snapshot();
    }

    const uint64_t before = rig.server.outputWriteIndex.load();
    size_t listed = 0;
    std::future<void> rendered = std::async(std::launch::async, [&] {
      PinThisThreadTo(cpu);
      sched_param fifo{};
      fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);  // kept at normal priority where refused
      listed = rig.song->engine_track_snapshot()->size();
      for (int i = 0; i < 4; ++i) {
        rig.betweenBlocks();
        rig.server.updateBuffers();
      }
    });
    // Only a render that waits for the sleeping holder runs out this time.
    const bool finished = rendered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    wake.set_value();
    holder.join();
    rendered.wait();
    EXPECT_TRUE(finished) << "the render waited for the sleeping holder";
    EXPECT_EQ(rig.server.outputWriteIndex.load(), before + 4);
    EXPECT_EQ(listed, rig.tracks.size());
  }
}

// The list a render let go after a publication is freed by the next publication, on the
// publishing thread, never by the render's release.
TEST(EngineRenderConcurrencyTest, TheListARenderLetGoIsFreedByThePublisher) {
  test::EngineSessionRig rig;
  std::weak_ptr<const EngineTrackList> seen;
  std::shared_ptr<const EngineTrackList> held = rig.song->engine_track_snapshot();
  seen = held;
  {
    std::lock_guard lock(rig.song->structureMutex);
    rig.song->publish_track_snapshot();
  }
  std::thread([&] { held.reset(); }).join();
  EXPECT_FALSE(seen.expired()) << "the render's release freed the list";
  {
    std::lock_guard lock(rig.song->structureMutex);
    rig.song->publish_track_snapshot();
  }
  EXPECT_TRUE(seen.expired()) << "the publisher kept a list nobody reads";
}

}  // namespace
}  // namespace tw
