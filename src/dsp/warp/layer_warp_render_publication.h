#pragma once
// The per-layer hand-off of finished warp renders to layer playback. The worker publishes
// immutable renders; the block render pins the current one with a hazard pointer, so a render
// that is replaced while pinned is freed only after the block render has moved on.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/pi_mutex.h"
#include "dsp/warp/layer_warp_render_output.h"
#include "dsp/warp/layer_warp_segment_render_cache.h"

namespace tw::warp {

// One published render; immutable once published.
struct LayerWarpPublishedRender {
  uint64_t generation = 0;
  const void* clipIdentity = nullptr;  // the layer's AudioClip, compared only
  uint64_t sourceKey = 0;              // the layer's warp source generation
  double sourceTempo = 120.0;
  double targetTempo = 120.0;
  double playbackTempo = 120.0;
  double songTempo = 120.0;
  double tune = 0.0;
  double outputSampleRate = 44100.0;
  LayerWarpRenderOutput main;
  LayerWarpRenderOutput leadIn;  // empty output when no lead-in was rendered
  // A render that failed still answers its generation, so that nobody waits for it forever:
  // failed is true, `error` holds the message and both outputs are empty (channels 0).
  bool failed = false;
  std::string error;
};

using LayerWarpCancelFlag = std::shared_ptr<std::atomic<bool>>;

class LayerWarpRenderPublication {
 public:
  LayerWarpRenderPublication() = default;
  // Frees the owned render and every retired one; no reader may hold a pin any more.
  ~LayerWarpRenderPublication();
  LayerWarpRenderPublication(const LayerWarpRenderPublication&) = delete;
  LayerWarpRenderPublication& operator=(const LayerWarpRenderPublication&) = delete;

  // Increments the requested generation and returns the new value. Core thread.
  uint64_t requestGeneration();
  // Increments the requested generation: something the render depends on changed. Core thread.
  void bumpRequestedGeneration();
  // Plain atomic reads. Any thread, including the block render.
  uint64_t requestedGeneration() const;
  uint64_t publishedGeneration() const;
  bool isActive() const;

  // Drops everything for this layer: makes older requests stale, cancels the running job, drops
  // the published render (freed unless pinned) and the segment cache. On the core thread what it
  // frees goes to the reclaimer (queue/off_core_reclaimer.h); on any other it is freed here. Any
  // thread but the block render.
  void invalidate();
  // Final: clears active, then invalidates. Nothing is published here afterwards. Core thread.
  void deactivate();

  // Pins and returns the published render, or null when nothing is published or a publication
  // or invalidation raced with the pin. The render stays valid until the next call on this
  // publication. Block render only (one thread per publication); wait-free, never allocates.
  const LayerWarpPublishedRender* acquireForAudio();

  // Returns the segment cache for that source, replacing the cache of any other source.
  // Worker thread.
  std::shared_ptr<LayerWarpSegmentRenderCache> acquireSegmentCache(const void* sourceIdentity,
                                                                    uint64_t sourceKey);

  // Records `cancel` as the flag of the job now rendering for this layer. Returns false, and
  // sets the flag, when the publication is no longer active. Worker thread.
  bool attachRunningCancel(const LayerWarpCancelFlag& cancel);
  // Forgets the running cancel flag if it is `cancel`. Worker thread.
  void clearRunningCancel(const LayerWarpCancelFlag& cancel);

  // Publishes `render` (its generation must equal the requested generation and the publication
  // must be active). The replaced render is retired and freed once no pin holds it. Returns false,
  // discarding the render, when stale or inactive. Worker thread.
  bool publish(std::unique_ptr<LayerWarpPublishedRender> render);

  // Replaced renders still waiting for the block render to let go of them. Any thread.
  size_t retiredRenderCount() const;

 private:
  // The segment cache in a holder made with it on the worker, which invalidate hands over whole.
  struct SegmentCacheHold {
    std::shared_ptr<LayerWarpSegmentRenderCache> cache;
  };

  // Frees the retired renders the block render does not pin, with `discard`. Publication mutex
  // held.
  template <class Free>
  void freeUnpinnedRetired_(Free discard);

  // Written by the core thread (and invalidate), read by every thread.
  std::atomic<uint64_t> requestedGeneration_{0};
  // Written by the worker (publish) and invalidate, read by the block render.
  std::atomic<uint64_t> publishedGeneration_{0};
  std::atomic<LayerWarpPublishedRender*> publishedRender_{nullptr};
  // Written under mutex_, read by any thread.
  std::atomic<bool> active_{true};

  mutable PiMutex mutex_{CoreWait::kWarpHandOff};  // guards every field below except hazard_
  std::unique_ptr<LayerWarpPublishedRender> ownedRender_;
  std::vector<std::unique_ptr<LayerWarpPublishedRender>> retiredRenders_;
  // Written by the block render, read by whoever frees renders.
  std::atomic<const LayerWarpPublishedRender*> hazard_{nullptr};

  std::unique_ptr<SegmentCacheHold> segmentCache_;
  LayerWarpCancelFlag runningCancel_;
};

}  // namespace tw::warp
