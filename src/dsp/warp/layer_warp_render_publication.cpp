#include "dsp/warp/layer_warp_render_publication.h"

#include <utility>

#include "queue/off_core_reclaimer.h"

namespace tw::warp {

LayerWarpRenderPublication::~LayerWarpRenderPublication() {
  publishedRender_.store(nullptr);
}

uint64_t LayerWarpRenderPublication::requestGeneration() {
  return requestedGeneration_.fetch_add(1) + 1;
}

void LayerWarpRenderPublication::bumpRequestedGeneration() { requestedGeneration_.fetch_add(1); }

uint64_t LayerWarpRenderPublication::requestedGeneration() const {
  return requestedGeneration_.load();
}

uint64_t LayerWarpRenderPublication::publishedGeneration() const {
  return publishedGeneration_.load();
}

bool LayerWarpRenderPublication::isActive() const { return active_.load(); }

template <class Free>
void LayerWarpRenderPublication::freeUnpinnedRetired_(Free discard) {
  const LayerWarpPublishedRender* pinned = hazard_.load();
  for (auto& r : retiredRenders_) {
    if (r.get() != pinned) discard(r.release());
  }
  // The list keeps its room.
  std::erase(retiredRenders_, nullptr);
}

void LayerWarpRenderPublication::invalidate() {
  requestedGeneration_.fetch_add(1);
  // The core thread drops a layer's renders when the layer's content goes (a slot taken anew, a
  // layer a history record kept let go): their samples are freed by the reclaimer.
  const auto discard = [](LayerWarpPublishedRender* r) { DeleteOffCoreThread(r); };
  std::unique_ptr<SegmentCacheHold> oldCache;
  {
    std::lock_guard lock(mutex_);
    if (runningCancel_) runningCancel_->store(true);
    publishedRender_.exchange(nullptr);
    publishedGeneration_.store(0);
    // A pinned render stays owned until it is replaced; the block render may still read it.
    if (ownedRender_ && ownedRender_.get() != hazard_.load()) discard(ownedRender_.release());
    oldCache = std::move(segmentCache_);
    freeUnpinnedRetired_(discard);
  }
  // The cache is released outside the lock: it can be large.
  DeleteOffCoreThread(oldCache.release());
}

void LayerWarpRenderPublication::deactivate() {
  {
    std::lock_guard lock(mutex_);
    active_.store(false);
  }
  invalidate();
}

const LayerWarpPublishedRender* LayerWarpRenderPublication::acquireForAudio() {
  hazard_.exchange(nullptr);
  const uint64_t generation = publishedGeneration_.load();
  if (generation == 0) return nullptr;
  LayerWarpPublishedRender* render = publishedRender_.load();
  if (render == nullptr) return nullptr;
  hazard_.exchange(render);
  // Whoever frees renders stores the new pointer before it reads the hazard pointer; if the
  // render is still published after the pin is visible, it cannot have been freed.
  if (publishedRender_.load() == render && publishedGeneration_.load() == generation) {
    return render;
  }
  hazard_.exchange(nullptr);
  return nullptr;
}

std::shared_ptr<LayerWarpSegmentRenderCache> LayerWarpRenderPublication::acquireSegmentCache(
    const void* sourceIdentity, uint64_t sourceKey) {
  std::shared_ptr<LayerWarpSegmentRenderCache> previous;
  std::lock_guard lock(mutex_);
  if (segmentCache_ && segmentCache_->cache->sourceIdentity == sourceIdentity &&
      segmentCache_->cache->sourceKey == sourceKey) {
    return segmentCache_->cache;
  }
  auto cache = std::make_shared<LayerWarpSegmentRenderCache>();
  cache->sourceIdentity = sourceIdentity;
  cache->sourceKey = sourceKey;
  if (!segmentCache_) segmentCache_ = std::make_unique<SegmentCacheHold>();
  previous = std::exchange(segmentCache_->cache, cache);
  return cache;
}

bool LayerWarpRenderPublication::attachRunningCancel(const LayerWarpCancelFlag& cancel) {
  std::lock_guard lock(mutex_);
  if (!active_.load()) {
    if (cancel) cancel->store(true);
    return false;
  }
  runningCancel_ = cancel;
  return true;
}

void LayerWarpRenderPublication::clearRunningCancel(const LayerWarpCancelFlag& cancel) {
  std::lock_guard lock(mutex_);
  if (runningCancel_ == cancel) runningCancel_.reset();
}

bool LayerWarpRenderPublication::publish(std::unique_ptr<LayerWarpPublishedRender> render) {
  if (!render) return false;
  const uint64_t generation = render->generation;
  if (!active_.load() || generation != requestedGeneration_.load()) return false;
  std::unique_ptr<LayerWarpPublishedRender> discarded;
  {
    std::lock_guard lock(mutex_);
    if (!active_.load() || generation != requestedGeneration_.load()) {
      discarded = std::move(render);
    } else {
      if (ownedRender_) retiredRenders_.push_back(std::move(ownedRender_));
      ownedRender_ = std::move(render);
      publishedRender_.exchange(ownedRender_.get());
      publishedGeneration_.store(generation);
      freeUnpinnedRetired_([](LayerWarpPublishedRender* r) { delete r; });
      return true;
    }
  }
  return false;
}

size_t LayerWarpRenderPublication::retiredRenderCount() const {
  std::lock_guard lock(mutex_);
  return retiredRenders_.size();
}

}  // namespace tw::warp
