// The engine's Song handle against the core thread's block render: the render takes the Song
// without waiting for a thread that stopped in the middle of reading or replacing it, and its
// release never frees a Song replaced meanwhile.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/preferences.h"
#include "runtime/snapshot_cell.h"
#include "engine/audio_server.h"
#include "support/fake_engine_session.h"
#include "support/output_ring_feeder.h"
#include "support/sleeping_holder.h"
#include "support/snapshot_cell_test_access.h"

namespace tw {

struct AudioServerTestAccess {
  using Box = AudioServer::RenderedSong;
  static SnapshotCell<Box>& song(AudioServer& server) { return server.song_; }
  static PiMutex& songWriters(AudioServer& server) { return server.songWriters_; }
  static std::shared_ptr<const Box> box(std::shared_ptr<EngineSong> song) {
    return std::make_shared<const Box>(Box{std::move(song)});
  }
};

namespace {

using test::FakeEngineSong;
using test::FakeEngineTrack;
using Access = AudioServerTestAccess;

constexpr uint64_t kBlockFrames = 64;

class AudioServerSongRace : public ::testing::Test {
 protected:
  AudioServerSongRace() {
    test::ResetAudioStreamStateForTest();
    ResetPreferencesForTesting();
    server.init(44100, kBlockFrames, 2, 2);
    first->setTracks({&firstTrack});
    second->setTracks({&secondTrack});
    server.setSong(first);
  }
  ~AudioServerSongRace() override { server.setSong(nullptr); }

  AudioServer server;
  std::shared_ptr<FakeEngineSong> first = std::make_shared<FakeEngineSong>();
  std::shared_ptr<FakeEngineSong> second = std::make_shared<FakeEngineSong>();
  FakeEngineTrack firstTrack{1, 2, kBlockFrames};
  FakeEngineTrack secondTrack{2, 2, kBlockFrames};
};

TEST_F(AudioServerSongRace, BlocksRenderWhileALowerPriorityThreadSleepsMidReadOrMidPublish) {
  struct Case {
    const char* what;
    std::function<void(AudioServer&, const std::shared_ptr<EngineSong>& next, const test::Sleep&)> hold;
    bool publishMeanwhile;  // the test thread makes `second` the Song once the holder sleeps
    bool rendersSecond;     // which Song the blocks render
  };
  const Case cases[] = {
      {"a reader stopped after pinning the published Song",
       [](AudioServer& server, const std::shared_ptr<EngineSong>&, const test::Sleep& sleep) {
         void* pinned = SnapshotCellTestAccess::pin(Access::song(server));
         sleep();
         SnapshotCellTestAccess::unpin(Access::song(server), pinned);
       },
       false, false},
      {"a reader stopped after pinning a Song replaced since",
       [](AudioServer& server, const std::shared_ptr<EngineSong>&, const test::Sleep& sleep) {
         void* pinned = SnapshotCellTestAccess::pin(Access::song(server));
         sleep();
         SnapshotCellTestAccess::unpin(Access::song(server), pinned);
       },
       true, true},
      {"a writer stopped, holding the writers' lock, between filling a slot and publishing it",
       [](AudioServer& server, const std::shared_ptr<EngineSong>& next, const test::Sleep& sleep) {
         std::lock_guard lock(Access::songWriters(server));
         void* staged = SnapshotCellTestAccess::stage(Access::song(server), Access::box(next));
         sleep();
         SnapshotCellTestAccess::commit(Access::song(server), staged);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.setSong(first);
    // No callback plays the ring here: the blocks rendered so far count as played.
    server.outputReadIndex.store(server.outputWriteIndex.load());
    server.updateBuffers();
    const int firstBefore = firstTrack.processCalls;
    const int secondBefore = secondTrack.processCalls;
    const uint64_t before = server.outputWriteIndex.load();
    const bool finished = test::CoreStepRunsWhileAHolderSleeps(
        [&](const test::Sleep& sleep) { c.hold(server, second, sleep); },
        [&] {
          for (int i = 0; i < 4; ++i) server.updateBuffers();
        },
        c.publishMeanwhile ? std::function<void()>([&] { server.setSong(second); }) : nullptr);
    EXPECT_TRUE(finished) << "the render waited for the sleeping holder";
    EXPECT_EQ(server.outputWriteIndex.load(), before + 4);
    EXPECT_EQ(firstTrack.processCalls - firstBefore, c.rendersSecond ? 0 : 4);
    EXPECT_EQ(secondTrack.processCalls - secondBefore, c.rendersSecond ? 4 : 0);
  }
}

// A Song replaced while a block renders it stays alive past the block: the render's release is
// never the last one, and the next replacement frees it on the replacing thread.
TEST_F(AudioServerSongRace, ASongReplacedMidBlockIsFreedByTheNextReplacementNotByTheRender) {
  struct Noted : FakeEngineSong {
    ~Noted() override { *freedOn = std::this_thread::get_id(); }
    std::thread::id* freedOn = nullptr;
  };
  std::thread::id freedOn;
  auto noted = std::make_shared<Noted>();
  noted->freedOn = &freedOn;
  noted->setTracks({&firstTrack});
  std::weak_ptr<FakeEngineSong> seen = noted;
  server.setSong(std::move(noted));
  firstTrack.onProcess = [&] {
    firstTrack.onProcess = nullptr;
    std::thread([&] { server.setSong(second); }).join();
  };
  std::thread::id renderThread;
  std::thread render([&] {
    renderThread = std::this_thread::get_id();
    server.updateBuffers();
  });
  render.join();
  EXPECT_EQ(server.outputWriteIndex.load(), 1u);
  EXPECT_FALSE(seen.expired()) << "the render's release freed the Song";
  server.setSong(first);
  EXPECT_TRUE(seen.expired()) << "the replacement kept a Song nobody reads";
  EXPECT_NE(freedOn, renderThread);
  EXPECT_EQ(freedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace tw
