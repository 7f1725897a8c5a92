#include "session/layers/take_space.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/allocation_count.h"
#include "support/wait_until.h"

namespace tw {
namespace {

using test::WaitUntil;

// A take's start (on the core thread) takes a space the worker made ready: it allocates nothing
// there and finds the pages of its first chunks backed; the pages it asks for next are backed by
// the worker, and the spaces taken are replaced by ready ones.
TEST(TakeSpacesTest, AReadySpaceIsTakenWithoutAllocatingAndTheWorkerBacksWhatItAsksFor) {
  TakeSpaces& spaces = TakeSpaces::instance();
  ASSERT_TRUE(WaitUntil([&] { return spaces.ready_spaces() == 2; })) << "no spaces were made ready";
  gCountedAllocations.store(0);
  tCountAllocations = true;
  delete new int(1);  // the counter itself sees allocations
  tCountAllocations = false;
  ASSERT_EQ(gCountedAllocations.exchange(0), 1) << "allocations are not counted in this program";

  tCountAllocations = true;
  TakeSpace* space = spaces.take();
  tCountAllocations = false;
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(gCountedAllocations.load(), 0) << "taking a ready space allocated";
  EXPECT_GE(space->readyBytes(), TakeSpaces::kReadyBytes);
  EXPECT_GE(space->bytes(), TakeSpaces::kSmallestSpaceBytes);

  const size_t asked = space->readyBytes() + (size_t{3} << 20) + 100;
  space->want(asked);
  ASSERT_TRUE(WaitUntil([&] { return space->caught_up(); })) << "the worker did not back the pages asked for";
  EXPECT_GE(space->readyBytes(), asked);
  std::memset(space->data(), 0x3c, asked);
  spaces.give_back(space);
  EXPECT_TRUE(WaitUntil([&] { return spaces.ready_spaces() == 2; })) << "the space taken was not replaced";
}

// Takes that start together (a scene recorded on several tracks) take more spaces than wait
// ready: each still starts with the pages of its first chunks backed.
TEST(TakeSpacesTest, TakesStartingTogetherEachFindTheirFirstPagesBacked) {
  TakeSpaces& spaces = TakeSpaces::instance();
  std::vector<TakeSpace*> taken;
  for (int i = 0; i < 4; ++i) {
    taken.push_back(spaces.take());
    ASSERT_NE(taken.back(), nullptr) << i;
    EXPECT_GE(taken.back()->readyBytes(), TakeSpaces::kReadyBytes) << i;
    std::memset(taken.back()->data(), i, TakeSpaces::kReadyBytes);
  }
  for (TakeSpace* space : taken) spaces.give_back(space);
  EXPECT_TRUE(WaitUntil([&] { return spaces.ready_spaces() == 2; }));
}

}  // namespace
}  // namespace tw
