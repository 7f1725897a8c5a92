#include "session/song/timed_action_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "session/song/timed_action.h"

namespace tw {
namespace {

std::vector<int32_t> Tracks(const TimedActionList& list) {
  std::vector<int32_t> out;
  for (const TimedAction* a : list) out.push_back(a->trackId);
  return out;
}

// The list's entries keep their order through every edit, and handing entries from list to list
// (the queue taken by the bar pass, and given back) keeps each list's room: nothing is made or
// freed after the lists are.
TEST(TimedActionListTest, EditsKeepTheOrderAndHandOversKeepTheRoom) {
  TimedActionList queue;
  TimedActionList pass;
  TimedAction a(TimedAction::StartPlaying, 1, 0), b(TimedAction::StartPlaying, 2, 0), c(TimedAction::StartPlaying, 3, 0);
  ASSERT_TRUE(queue.push_back(&b));
  ASSERT_TRUE(queue.push_back(&c));
  ASSERT_TRUE(queue.push_front(&a));
  EXPECT_EQ(Tracks(queue), (std::vector<int32_t>{1, 2, 3}));
  TimedAction** after = queue.erase(queue.begin() + 1);
  EXPECT_EQ(*after, &c);
  EXPECT_EQ(Tracks(queue), (std::vector<int32_t>{1, 3}));

  TimedAction* const* queueRoom = queue.begin();
  TimedAction* const* passRoom = pass.begin();
  pass.swap(queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(Tracks(pass), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(pass.begin(), queueRoom) << "a swap exchanges the rooms";
  EXPECT_EQ(queue.begin(), passRoom);
  queue.push_back(&b);
  ASSERT_TRUE(pass.append_all(queue));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(Tracks(pass), (std::vector<int32_t>{1, 3, 2}));
  pass.truncate(pass.begin() + 1);
  EXPECT_EQ(Tracks(pass), (std::vector<int32_t>{1}));
}

// A list holds as many entries as the store has records, and refuses one more.
TEST(TimedActionListTest, HoldsEveryRecordOfTheStoreAndNoMore) {
  TimedActionList full;
  TimedAction a(TimedAction::StopPlaying, 1, 0);
  for (size_t i = 0; i < TimedActionList::capacity(); ++i) ASSERT_TRUE(full.push_back(&a)) << i;
  EXPECT_EQ(full.size(), static_cast<size_t>(TimedAction::kPoolSlots));
  EXPECT_FALSE(full.push_back(&a));
  EXPECT_FALSE(full.push_front(&a));
  TimedActionList one;
  one.push_back(&a);
  EXPECT_FALSE(full.append_all(one));
  EXPECT_EQ(one.size(), 1u) << "what does not fit stays where it was";
  EXPECT_EQ(full.size(), TimedActionList::capacity());
}

}  // namespace
}  // namespace tw
