#include "core/loop/coalescing_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tw {
namespace {

// One command of a run as the intake sees it: a key, or none (a command that ends the run).
using Item = std::optional<uint64_t>;

// Which commands of the sequence stay live when the table merges them as the intake does
// (growing when a run outgrows it).
std::vector<bool> LiveWithTable(CoalescingTable& table, const std::vector<Item>& items) {
  std::vector<bool> live(items.size(), true);
  table.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i]) {
      table.clear();
      continue;
    }
    if (table.full()) table.grow();
    const size_t earlier = table.remember(*items[i], i);
    if (earlier != CoalescingTable::kNone) live[earlier] = false;
  }
  return live;
}

// The same with a map: the last command of a key in a run stays.
std::vector<bool> LiveWithMap(const std::vector<Item>& items) {
  std::vector<bool> live(items.size(), true);
  std::map<uint64_t, size_t> run;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i]) {
      run.clear();
      continue;
    }
    auto [it, inserted] = run.try_emplace(*items[i], i);
    if (!inserted) {
      live[it->second] = false;
      it->second = i;
    }
  }
  return live;
}

constexpr uint64_t Volume(uint16_t track) { return uint64_t{0x01} << 48 | uint64_t{track} << 32; }
constexpr uint64_t Pan(uint16_t track) { return uint64_t{0x03} << 48 | uint64_t{track} << 32; }
constexpr Item kEnd = std::nullopt;

TEST(CoalescingTableTest, KeepsTheLastCommandOfEachKeyWithinARun) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<bool> live;
  };
  const Case cases[] = {
      {"one key repeated", {Volume(0), Volume(0), Volume(0)}, {false, false, true}},
      {"two keys interleaved", {Volume(0), Volume(1), Volume(0), Volume(1)}, {false, false, true, true}},
      {"kinds of one track kept apart", {Volume(0), Pan(0), Volume(0)}, {false, true, true}},
      {"a command without a key ends the run",
       {Volume(0), Volume(0), kEnd, Volume(0), Volume(0)},
       {false, true, true, false, true}},
      {"a key after the end is new again", {Volume(0), kEnd, Volume(0)}, {true, true, true}},
      {"ends back to back", {kEnd, kEnd, Volume(2), kEnd}, {true, true, true, true}},
  };
  CoalescingTable table(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LiveWithTable(table, c.items), c.live);
  }
}

// A stopped engine's batch has no length limit: a run of more keys than the room merges as one
// with room enough would, and the table grows to hold them. A running engine's batch ends at
// the room's size, and the room keeps every key of it.
TEST(CoalescingTableTest, ARunOfMoreKeysThanTheRoomGrowsTheTableAndMergesAlike) {
  CoalescingTable table(4);
  std::vector<Item> items;
  for (uint16_t t = 0; t < 10; ++t) items.push_back(Volume(t));
  for (uint16_t t = 0; t < 10; ++t) items.push_back(Volume(t));
  EXPECT_EQ(LiveWithTable(table, items), LiveWithMap(items));
  EXPECT_GE(table.room(), 10u);

  CoalescingTable batch(256);
  std::vector<Item> keys;
  for (uint16_t t = 0; t < 256; ++t) keys.push_back(Volume(t));
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_FALSE(batch.full()) << "key " << i;
    EXPECT_EQ(batch.remember(*keys[i], i), CoalescingTable::kNone);
  }
  EXPECT_TRUE(batch.full());
  EXPECT_EQ(batch.remember(Volume(17), 300), 17u) << "a key of the run is still found when the run is full";
  EXPECT_EQ(batch.remember(Pan(0), 301), CoalescingTable::kNone);
  EXPECT_EQ(batch.size(), 256u) << "a full run takes no new key";
}

TEST(CoalescingTableTest, RandomRunsMergeAsAMapDoes) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  CoalescingTable table(16);
  for (int round = 0; round < 200; ++round) {
    std::vector<Item> items;
    const int length = std::uniform_int_distribution<int>(0, 300)(random);
    for (int i = 0; i < length; ++i) {
      const int pick = std::uniform_int_distribution<int>(0, 40)(random);
      if (pick == 0) {
        items.push_back(kEnd);
      } else {
        items.push_back(pick % 2 ? Volume(static_cast<uint16_t>(pick)) : Pan(static_cast<uint16_t>(pick)));
      }
    }
    ASSERT_EQ(LiveWithTable(table, items), LiveWithMap(items)) << "round " << round;
  }
}

}  // namespace
}  // namespace tw
