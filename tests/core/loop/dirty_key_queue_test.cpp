// The core's pending lists of tracks and cells the page is owed: each key is queued once, keys
// come out in the order they were first queued, a full queue refuses a new key and keeps every
// key it holds, and nothing of it allocates once it is made.
#include "core/loop/dirty_key_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/loop/core_thread.h"
#include "support/allocation_count.h"

namespace tw {
namespace {

using Push = DirtyKeyQueue::Push;

std::vector<uint64_t> QueuedKeys(const DirtyKeyQueue& queue) {
  std::vector<uint64_t> keys;
  for (size_t i = 0; i < queue.size(); ++i) keys.push_back(queue.at(i));
  return keys;
}

TEST(DirtyKeyQueueTest, ARepeatedKeyKeepsItsPlaceAndKeysComeOutInTheOrderFirstQueued) {
  DirtyKeyQueue queue(8);
  const uint64_t a = SceneLayersDirtyKey(3, 1);
  const uint64_t b = SceneLayersDirtyKey(3, 2);
  const uint64_t c = SceneLayersDirtyKey(-2, 0);
  EXPECT_EQ(queue.push(a), Push::kQueued);
  EXPECT_EQ(queue.push(b), Push::kQueued);
  EXPECT_EQ(queue.push(a), Push::kAlreadyQueued);
  EXPECT_EQ(queue.push(c), Push::kQueued);
  EXPECT_EQ(queue.push(b), Push::kAlreadyQueued);
  EXPECT_EQ(QueuedKeys(queue), (std::vector<uint64_t>{a, b, c}));
  EXPECT_TRUE(queue.contains(c));
  EXPECT_FALSE(queue.contains(SceneLayersDirtyKey(2, 3)));

  EXPECT_EQ(queue.pop(), a);
  EXPECT_FALSE(queue.contains(a));
  EXPECT_EQ(queue.push(a), Push::kQueued) << "a key taken out may be queued again, at the back";
  EXPECT_EQ(QueuedKeys(queue), (std::vector<uint64_t>{b, c, a}));
  queue.clear();
  EXPECT_TRUE(queue.empty());
  for (uint64_t key : {a, b, c}) EXPECT_FALSE(queue.contains(key));
}

TEST(DirtyKeyQueueTest, AFullQueueRefusesANewKeyAndKeepsEveryKeyItHolds) {
  DirtyKeyQueue queue(4);
  for (int32_t scene = 0; scene < 4; ++scene) ASSERT_EQ(queue.push(SceneLayersDirtyKey(0, scene)), Push::kQueued);
  EXPECT_EQ(queue.push(SceneLayersDirtyKey(1, 0)), Push::kFull);
  EXPECT_EQ(queue.push(SceneLayersDirtyKey(0, 2)), Push::kAlreadyQueued) << "a queued key is no news when full";
  EXPECT_EQ(QueuedKeys(queue), (std::vector<uint64_t>{SceneLayersDirtyKey(0, 0), SceneLayersDirtyKey(0, 1),
                                                  SceneLayersDirtyKey(0, 2), SceneLayersDirtyKey(0, 3)}));
  EXPECT_EQ(queue.pop(), SceneLayersDirtyKey(0, 0));
  EXPECT_EQ(queue.push(SceneLayersDirtyKey(1, 0)), Push::kQueued) << "taking one out makes room for one";
  EXPECT_EQ(queue.size(), 4u);
}

// A seeded walk of pushes, pops and clears over few and many distinct keys, against a plain list:
// every key comes out exactly once per time it was queued, in order, and the queue never holds a
// key twice.
TEST(DirtyKeyQueueTest, RandomPushesPopsAndClearsAgreeWithAPlainList) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    uint32_t state = seed;
    auto rnd = [&state](uint32_t n) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % n;
    };
    const size_t capacity = 1 + rnd(200);
    const uint32_t distinct = 1 + rnd(3 * static_cast<uint32_t>(capacity));
    DirtyKeyQueue queue(capacity);
    std::deque<uint64_t> model;
    for (int step = 0; step < 3000; ++step) {
      const uint32_t op = rnd(100);
      if (op < 60) {
        const uint64_t key = SceneLayersDirtyKey(static_cast<int32_t>(rnd(distinct) / 7), static_cast<int32_t>(rnd(7)));
        const bool queued = std::find(model.begin(), model.end(), key) != model.end();
        const Push want = queued ? Push::kAlreadyQueued : model.size() == capacity ? Push::kFull : Push::kQueued;
        ASSERT_EQ(queue.push(key), want) << "seed " << seed << " step " << step;
        if (want == Push::kQueued) model.push_back(key);
      } else if (op < 98) {
        if (model.empty()) continue;
        ASSERT_EQ(queue.pop(), model.front()) << "seed " << seed << " step " << step;
        model.pop_front();
      } else {
        queue.clear();
        model.clear();
      }
      ASSERT_EQ(queue.size(), model.size()) << "seed " << seed << " step " << step;
    }
    ASSERT_EQ(QueuedKeys(queue), std::vector<uint64_t>(model.begin(), model.end())) << "seed " << seed;
    for (uint64_t key : model) ASSERT_TRUE(queue.contains(key)) << "seed " << seed;
  }
}

TEST(DirtyKeyQueueTest, QueuingTakingAndClearingAllocateNothing) {
  DirtyKeyQueue queue(CoreThread::kDirtyCellRoom);
  const int allocations = gCountedAllocations.load();
  const int frees = gCountedFrees.load();
  tCountAllocations = true;
  delete new int(1);
  for (int32_t track = 0; track < 64; ++track) {
    for (int32_t scene = 0; scene < 128; ++scene) queue.push(SceneLayersDirtyKey(track, scene));
  }
  queue.push(SceneLayersDirtyKey(64, 0));
  while (queue.size() > 4096) queue.pop();
  queue.clear();
  tCountAllocations = false;
  ASSERT_EQ(queue.capacity(), CoreThread::kDirtyCellRoom);
  EXPECT_EQ(gCountedAllocations.load() - allocations, 1) << "only the test's own allocation";
  EXPECT_EQ(gCountedFrees.load() - frees, 1) << "only the test's own free";
}

}  // namespace
}  // namespace tw
