#include "session/layers/take_clips.h"

#include <gtest/gtest.h>

#include "session/layers/take_space.h"
#include "session/media/audio_clip.h"
#include "support/allocation_count.h"
#include "support/wait_until.h"

namespace tw {
namespace {

using test::WaitUntil;

// A take's start takes a clip record the worker made ready, with room for a take's name: taking
// it allocates nothing, and the worker replaces it.
TEST(TakeClipsTest, AReadyRecordIsTakenWithoutAllocatingAndReplaced) {
  TakeClips& clips = TakeSpaces::instance().clips();
  ASSERT_TRUE(WaitUntil([&] { return clips.ready() > 0; })) << "no records were made ready";
  const int ready = clips.ready();
  const int allocations = gCountedAllocations.load();
  tCountAllocations = true;
  AudioClip* clip = clips.take();
  tCountAllocations = false;
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(gCountedAllocations.load() - allocations, 0);
  EXPECT_EQ(clip->id, -1);
  EXPECT_EQ(clip->name, "Clip_-1");
  EXPECT_EQ(clip->frames, 0);
  EXPECT_GE(clip->name.capacity(), TakeClips::kNameRoom);
  delete clip;
  EXPECT_TRUE(WaitUntil([&] { return clips.ready() >= ready; })) << "the record taken was not replaced";
}

}  // namespace
}  // namespace tw
