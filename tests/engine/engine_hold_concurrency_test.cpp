// The engine hold against the core thread's block render on another thread: a hold waits for a
// block under way and keeps every block out until it ends, so that what the hold's owner changes
// is never read by a block at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/preferences.h"
#include "engine/audio_server.h"
#include "support/fake_engine_session.h"
#include "support/output_ring_feeder.h"

namespace tw {
namespace {

using test::FakeEngineSong;
using test::FakeEngineTrack;

constexpr uint64_t kFrames = 64;

class EngineHoldRace : public ::testing::Test {
 protected:
  EngineHoldRace() {
    test::ResetAudioStreamStateForTest();
    ResetPreferencesForTesting();
    server.init(44100, kFrames, 2, 2);
    song = std::make_shared<FakeEngineSong>();
    song->setTracks({&track});
    server.setSong(song);
  }
  ~EngineHoldRace() override { server.setSong(nullptr); }

  AudioServer server;
  std::shared_ptr<FakeEngineSong> song;
  FakeEngineTrack track{1, 2, kFrames};
};

TEST_F(EngineHoldRace, AHoldWaitsForTheBlockUnderWayAndKeepsTheNextOneOut) {
  std::atomic<bool> inside{false};
  std::atomic<bool> go{false};
  track.onProcess = [&] {
    inside.store(true);
    while (!go.load()) std::this_thread::yield();
  };
  std::thread core([&] { server.updateBuffers(); });
  while (!inside.load()) std::this_thread::yield();
  std::atomic<bool> held{false};
  std::thread ui([&] {
    server.hold_engine();
    held.store(true);
  });
  // However long the block takes (up to the hold's limit), the hold is not in place before it ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(held.load());
  go.store(true);
  core.join();
  ui.join();
  EXPECT_TRUE(held.load());
  EXPECT_EQ(server.outputWriteIndex.load(), 1u);
  track.onProcess = nullptr;
  server.updateBuffers();
  EXPECT_EQ(server.outputWriteIndex.load(), 1u);
  server.release_engine(false);
  server.updateBuffers();
  EXPECT_EQ(server.outputWriteIndex.load(), 2u);
}

// The UI thread edits a plain value under a hold, over and over, while the core thread renders
// blocks that read it: no block ever sees the edit half done (and ThreadSanitizer sees no race).
TEST_F(EngineHoldRace, NoBlockReadsWhatAHoldGuardsWhileTheHoldLasts) {
  int guarded = 0;  // written under the hold only; read by the blocks
  std::atomic<int> tornReads{0};
  track.onProcess = [&] {
    if (guarded % 2 != 0) tornReads.fetch_add(1);
  };
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> blocks{0};
  std::thread core([&] {
    while (!stop.load()) {
      server.outputReadIndex.store(server.outputWriteIndex.load());
      const uint64_t before = server.outputWriteIndex.load();
      server.updateBuffers();
      if (server.outputWriteIndex.load() != before) blocks.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const bool wasEnabled = server.hold_engine();
    ++guarded;  // half done: odd
    ++guarded;
    server.release_engine(wasEnabled);
    // A block between every two holds, so that holds meet blocks under way as well as idle gaps.
    while (blocks.load() < static_cast<uint64_t>(i / 2)) std::this_thread::yield();
  }
  stop.store(true);
  core.join();
  EXPECT_EQ(tornReads.load(), 0);
  EXPECT_GE(blocks.load(), 999u);
  EXPECT_EQ(guarded, 4000);
}

}  // namespace
}  // namespace tw
