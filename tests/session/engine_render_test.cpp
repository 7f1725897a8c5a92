// The engine block render over a real session of a hundred tracks allocates nothing in a block
// that crosses no bar line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/audio_server.h"
#include "engine/metro.h"
#include "session/engine_session_rig.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/allocation_counter.h"


namespace tw {
namespace {

TEST(EngineRenderTest, BlocksThatCrossNoBarLineAllocateNothing) {
  test::EngineSessionRig rig;
  auto block = [&](bool count) {
    rig.betweenBlocks();
    tCountAllocations = count;
    rig.server.updateBuffers();
    tCountAllocations = false;
  };
  // The first blocks settle what each track prepares once (plug-in start, take buffers).
  for (int i = 0; i < 8; ++i) block(false);
  const uint64_t before = rig.server.outputWriteIndex.load();
  const int barsBefore = rig.song->metro->barCounter.load();
  gCountedAllocations.store(0);
  tCountAllocations = true;
  delete new int(1);  // the counter itself sees allocations
  tCountAllocations = false;
  ASSERT_EQ(gCountedAllocations.exchange(0), 1);
  for (int i = 0; i < 64; ++i) block(true);
  EXPECT_EQ(gCountedAllocations.load(), 0);
  EXPECT_EQ(rig.server.outputWriteIndex.load(), before + 64);
  EXPECT_EQ(rig.song->metro->barCounter.load(), barsBefore);  // no bar line crossed
  EXPECT_EQ(rig.server.renderListOverflowCount.load(), 0u);
  // The blocks carried the session: the tracks rendered and the return buses got the sends.
  EXPECT_GT(rig.tracks[0]->processCount.load(), 64);
  EXPECT_TRUE(rig.tracks[12]->isRecording.load());
  const std::vector<float>& bus = rig.server.sendBusLeft[0];
  EXPECT_NE(bus[test::kEngineRigFrames / 2], 0.0f);
  // The tracks routed to device channels {1, 0} reached the published slot directly.
  float** out = rig.server.getCurrentOutputBlock();
  EXPECT_NE(out[0][test::kEngineRigFrames / 2], 0.0f);
  EXPECT_NE(out[1][test::kEngineRigFrames / 2], 0.0f);
}

}  // namespace
}  // namespace tw
