// The engine block render over a real session while another thread holds every track's locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/audio_server.h"
#include "session/engine_session_rig.h"
#include "session/tracks/track.h"

namespace tw {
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

}  // namespace
}  // namespace tw
