#include "plugins/slot_array_publisher.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "support/allocation_counter.h"

namespace tw {
namespace {

struct Slots {
  std::array<std::shared_ptr<int>, 4> owner;
};

class SlotArrayPublisherTest : public ::testing::Test {
 protected:
  void put(int slot, std::shared_ptr<int> value) {
    publisher_.publish([&](Slots& slots) { slots.owner[static_cast<size_t>(slot)] = std::move(value); });
  }
  // A render pass begins (odd count) or ends (even count).
  void pass() { renderPass_.fetch_add(1); }

  std::atomic<uint64_t> renderPass_{0};
  SlotArrayPublisher<Slots> publisher_{renderPass_, CoreWait::kOtherMutex};
};

// Between render passes, as the core thread publishes, each change is copied into an array kept
// for the purpose, the one it replaced is let go at once with its references, and nothing is
// allocated or freed.
TEST_F(SlotArrayPublisherTest, APublicationBetweenPassesNeitherAllocatesNorKeepsWhatItReplaced) {
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  put(0, first);
  gCountedAllocations.store(0);
  gCountedFrees.store(0);
  tCountAllocations = true;
  delete new int(0);
  tCountAllocations = false;
  ASSERT_EQ(gCountedAllocations.exchange(0), 1) << "allocations are not counted in this program";
  ASSERT_EQ(gCountedFrees.exchange(0), 1);

  tCountAllocations = true;
  for (int i = 0; i < 10; ++i) {
    put(1, i % 2 == 0 ? second : nullptr);
    pass();
    pass();
  }
  put(0, nullptr);
  tCountAllocations = false;
  EXPECT_EQ(gCountedAllocations.load(), 0);
  EXPECT_EQ(gCountedFrees.load(), 0);
  EXPECT_EQ(first.use_count(), 1) << "a replaced array kept its reference";
  EXPECT_EQ(second.use_count(), 1);
  ASSERT_NE(publisher_.published(), nullptr);
  EXPECT_EQ(publisher_.published()->owner[0], nullptr);
}

// A publication made while a pass reads (by another thread than the render's) keeps every array
// that pass may hold, whatever it reads and however many come, until the pass is over.
TEST_F(SlotArrayPublisherTest, ArraysAPassMayReadAreKeptUntilThePassEnds) {
  auto held = std::make_shared<int>(7);
  put(0, held);
  pass();
  const Slots* reading = publisher_.published();
  for (int i = 0; i < 5; ++i) put(0, std::make_shared<int>(i));
  EXPECT_EQ(reading->owner[0], held) << "the array the pass reads changed under it";
  EXPECT_GE(held.use_count(), 2);
  pass();
  put(1, nullptr);
  EXPECT_EQ(held.use_count(), 1) << "the arrays of a finished pass were kept";
  EXPECT_EQ(*publisher_.published()->owner[0], 4);
  publisher_.clear();
  EXPECT_EQ(publisher_.published(), nullptr);
}

}  // namespace
}  // namespace tw
