#include "dsp/warp/layer_warp_render_publication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "queue/off_core_reclaimer.h"
#include "runtime/core_wait.h"

namespace tw::warp {
namespace {

// A render whose samples all hold its generation, so a reader can tell a torn or freed one.
std::unique_ptr<LayerWarpPublishedRender> MakeRender(uint64_t generation, size_t samples = 64) {
  auto r = std::make_unique<LayerWarpPublishedRender>();
  r->generation = generation;
  r->main.channels = 1;
  r->main.frames = static_cast<int64_t>(samples);
  r->main.samples.assign(samples, static_cast<float>(generation));
  return r;
}

bool ConsistentRender(const LayerWarpPublishedRender& r) {
  for (float v : r.main.samples) {
    if (v != static_cast<float>(r.generation)) return false;
  }
  return r.main.samples.size() == static_cast<size_t>(r.main.frames);
}

TEST(LayerWarpRenderPublicationTest, GenerationsStartAtZeroAndCount) {
  LayerWarpRenderPublication p;
  EXPECT_EQ(p.requestedGeneration(), 0u);
  EXPECT_EQ(p.publishedGeneration(), 0u);
  EXPECT_EQ(p.acquireForAudio(), nullptr);
  EXPECT_EQ(p.requestGeneration(), 1u);
  p.bumpRequestedGeneration();
  EXPECT_EQ(p.requestedGeneration(), 2u);
  EXPECT_TRUE(p.isActive());
}

TEST(LayerWarpRenderPublicationTest, PublishRefusesStaleAndInactive) {
  LayerWarpRenderPublication p;
  const uint64_t g = p.requestGeneration();
  p.bumpRequestedGeneration();
  EXPECT_FALSE(p.publish(MakeRender(g)));  // stale
  EXPECT_EQ(p.publishedGeneration(), 0u);
  const uint64_t g2 = p.requestedGeneration();
  ASSERT_TRUE(p.publish(MakeRender(g2)));
  EXPECT_EQ(p.publishedGeneration(), g2);
  const LayerWarpPublishedRender* r = p.acquireForAudio();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->generation, g2);

  p.deactivate();
  EXPECT_FALSE(p.isActive());
  EXPECT_EQ(p.publishedGeneration(), 0u);
  EXPECT_FALSE(p.publish(MakeRender(p.requestedGeneration())));
  EXPECT_EQ(p.acquireForAudio(), nullptr);
}

TEST(LayerWarpRenderPublicationTest, AReplacedRenderIsFreedOnlyWhenUnpinned) {
  LayerWarpRenderPublication p;
  ASSERT_TRUE(p.publish(MakeRender(p.requestGeneration())));
  const LayerWarpPublishedRender* first = p.acquireForAudio();
  ASSERT_NE(first, nullptr);

  ASSERT_TRUE(p.publish(MakeRender(p.requestGeneration())));
  EXPECT_EQ(p.retiredRenderCount(), 1u);  // still pinned by the block render
  EXPECT_TRUE(ConsistentRender(*first));  // still readable (AddressSanitizer would object)
  EXPECT_EQ(first->generation, 1u);

  const LayerWarpPublishedRender* second = p.acquireForAudio();  // moves the pin on
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->generation, 2u);
  ASSERT_TRUE(p.publish(MakeRender(p.requestGeneration())));
  EXPECT_EQ(p.retiredRenderCount(), 1u);  // the first is freed, the pinned second kept
  EXPECT_TRUE(ConsistentRender(*second));

  ASSERT_NE(p.acquireForAudio(), nullptr);
  ASSERT_TRUE(p.publish(MakeRender(p.requestGeneration())));
  EXPECT_EQ(p.retiredRenderCount(), 1u);
}

TEST(LayerWarpRenderPublicationTest, InvalidateKeepsAPinnedRenderUntilTheNextAcquire) {
  LayerWarpRenderPublication p;
  ASSERT_TRUE(p.publish(MakeRender(p.requestGeneration())));
  const LayerWarpPublishedRender* pinned = p.acquireForAudio();
  ASSERT_NE(pinned, nullptr);
  const uint64_t before = p.requestedGeneration();
  p.invalidate();
  EXPECT_EQ(p.requestedGeneration(), before + 1);
  EXPECT_EQ(p.publishedGeneration(), 0u);
  EXPECT_TRUE(ConsistentRender(*pinned));
  EXPECT_EQ(p.acquireForAudio(), nullptr);  // lets go of the pin
  // The next publication frees the old render.
  ASSERT_TRUE(p.publish(MakeRender(p.requestGeneration())));
  EXPECT_EQ(p.retiredRenderCount(), 0u);
}

TEST(LayerWarpRenderPublicationTest, InvalidateCancelsTheRunningJob) {
  LayerWarpRenderPublication p;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(p.attachRunningCancel(cancel));
  p.invalidate();
  EXPECT_TRUE(cancel->load());

  auto other = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(p.attachRunningCancel(other));
  p.clearRunningCancel(other);
  p.invalidate();
  EXPECT_FALSE(other->load());

  p.deactivate();
  auto late = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(p.attachRunningCancel(late));
  EXPECT_TRUE(late->load());
}

TEST(LayerWarpRenderPublicationTest, SegmentCacheFollowsTheSource) {
  LayerWarpRenderPublication p;
  int clip = 0;
  const auto a = p.acquireSegmentCache(&clip, 1);
  a->entries.emplace_back();
  EXPECT_EQ(p.acquireSegmentCache(&clip, 1), a);
  const auto b = p.acquireSegmentCache(&clip, 2);
  EXPECT_NE(b, a);
  EXPECT_TRUE(b->entries.empty());
  p.invalidate();
  EXPECT_NE(p.acquireSegmentCache(&clip, 2), b);
}

// The core thread drops a layer's renders when the layer's content goes (a slot taken anew, a
// layer a history record kept let go): their samples and the segment cache are freed by the
// reclaimer, never there.
TEST(LayerWarpRenderPublicationTest, InvalidateOnTheCoreThreadLeavesWhatItDropsToTheReclaimer) {
  PrepareOffCoreReclaimer();
  ReclaimRetiredObjects();
  LayerWarpRenderPublication p;
  ASSERT_TRUE(p.publish(MakeRender(p.requestGeneration())));
  const std::weak_ptr<LayerWarpSegmentRenderCache> cache = p.acquireSegmentCache(&p, 1);
  SetCoreWaitThread(true);
  p.invalidate();
  SetCoreWaitThread(false);
  EXPECT_EQ(p.acquireForAudio(), nullptr);
  EXPECT_FALSE(cache.expired());
  EXPECT_EQ(OffCoreReclaimerBacklog(), 2u) << "the render and the cache";
  EXPECT_EQ(ReclaimRetiredObjects(), 2u);
  EXPECT_TRUE(cache.expired());
}

// The block render pins renders while the worker replaces them as fast as it can. Every render
// the reader gets must be whole and alive (AddressSanitizer checks the reads), and renders are
// freed only after the reader has moved on.
TEST(LayerWarpRenderPublicationTest, ReaderPinningWhileTheWorkerReplacesIsSafe) {
  auto p = std::make_shared<LayerWarpRenderPublication>();
  constexpr uint64_t kPublishes = 3000;
  std::atomic<bool> done{false};
  std::atomic<int64_t> pinned{0};
  std::atomic<int64_t> torn{0};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const LayerWarpPublishedRender* r = p->acquireForAudio();
      if (r == nullptr) continue;
      ++pinned;
      if (!ConsistentRender(*r) || r->generation < last) ++torn;
      last = r->generation;
      // Read it again after giving the writer time to replace it.
      std::this_thread::yield();
      if (!ConsistentRender(*r)) ++torn;
    }
    p->acquireForAudio();
  });
  for (uint64_t i = 0; i < kPublishes; ++i) {
    const uint64_t g = p->requestGeneration();
    ASSERT_TRUE(p->publish(MakeRender(g, 256)));
    if (i % 500 == 250) p->invalidate();
  }
  // Let the reader see the final render at least once.
  while (pinned.load() == 0) std::this_thread::yield();
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_LE(p->retiredRenderCount(), 1u);
}

}  // namespace
}  // namespace tw::warp
