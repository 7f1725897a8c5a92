#pragma once
// Renders layers' warp jobs one at a time on a worker thread of its own (denormals flushed to
// zero) and publishes each result to the layer's publication. The core thread submits and
// cancels jobs: it takes the queue's lock only for a moment (a priority-inheritance lock, so a
// worker preempted while holding it is raised to the core thread's priority) and wakes the worker
// through a word that it bumps without waiting. A job's source samples are shared with the clip
// that owns them, not copied; a superseded or cancelled job is let go of on the worker, so that
// the core thread never frees a long source.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pi_mutex.h"
#include "queue/wake_word.h"
#include "dsp/warp/layer_warp_render_output.h"
#include "dsp/warp/layer_warp_render_publication.h"
#include "dsp/warp/layer_warp_render_request.h"
#include "dsp/warp/layer_warp_segment_render_cache.h"

namespace tw::warp {

// One render request for one layer; everything the worker needs travels with it.
struct LayerWarpRenderJob {
  std::shared_ptr<LayerWarpRenderPublication> publication;
  uint64_t generation = 0;             // from publication->requestGeneration()
  const void* clipIdentity = nullptr;  // the layer's AudioClip, never dereferenced
  uint64_t sourceKey = 0;              // the layer's warp source generation
  // Interleaved source samples, shared with the clip that owns them (never copied) and read-only
  // while shared; the pointer keeps them alive until the job ends, even when the clip does not.
  std::shared_ptr<const float> sourceSamples;
  size_t sourceSampleCount = 0;
  LayerWarpCancelFlag cancel;  // created by submit when empty
  double playbackTempo = 120.0;
  double songTempo = 120.0;
  LayerWarpRenderRequest request;
  bool leadInWanted = false;  // also render source frames [leadInStart, leadInEnd)
  int64_t leadInStart = 0;
  int64_t leadInEnd = 0;
};

// A render pass: RenderLayerWarp unless a test supplies another.
using LayerWarpRenderPass = std::function<bool(const LayerWarpRenderRequest& request,
                                               LayerWarpRenderOutput& output, std::string& error,
                                               std::vector<LayerWarpSegmentCacheEntry>* cache)>;

class LayerWarpRenderService {
 public:
  // Starts the worker thread; throws std::system_error when it cannot be started. Core thread.
  LayerWarpRenderService();
  // The same with another render pass (a test seam).
  explicit LayerWarpRenderService(LayerWarpRenderPass pass);
  // Cancels the running job, drops the queued ones unstarted and joins the worker.
  ~LayerWarpRenderService();
  LayerWarpRenderService(const LayerWarpRenderService&) = delete;
  LayerWarpRenderService& operator=(const LayerWarpRenderService&) = delete;

  // Queues `job`, superseding any queued or running job of the same layer. A job without a
  // publication, generation or source samples is dropped; so is one submitted during shutdown.
  // Core thread; a superseded job is let go of on the worker.
  void submit(LayerWarpRenderJob job);
  // Makes every pending or running render of that layer stale; the queued jobs are let go of on
  // the worker. Nothing for an empty pointer. Core thread.
  void cancelJobsFor(const std::shared_ptr<LayerWarpRenderPublication>& publication);

 private:
  void workerLoop_();
  // Moves the queued jobs of `publication` into discarded_, cancelled. mutex_ held.
  void discardQueuedJobsOf_(const LayerWarpRenderPublication* publication);
  void runJob_(LayerWarpRenderJob& job);
  void clearRunning_(const LayerWarpCancelFlag& cancel);
  // The published record of `job` without outputs.
  static std::unique_ptr<LayerWarpPublishedRender> makeRender_(const LayerWarpRenderJob& job);
  // Publishes `job` as failed with `error` (logged), unless the job was cancelled.
  static void publishFailure_(const LayerWarpRenderJob& job, const std::string& error);

  LayerWarpRenderPass pass_;  // set before the worker starts, then read by the worker only

  PiMutex mutex_{CoreWait::kWarpHandOff};  // guards every field below except wake_ and worker_
  WakeWord wake_;  // bumped after a job is queued and when the worker must stop
  std::deque<LayerWarpRenderJob> queue_;
  // Superseded and cancelled jobs, which may hold the last reference to a long source: the worker
  // destroys them, so that the core thread never frees one.
  std::deque<LayerWarpRenderJob> discarded_;
  const LayerWarpRenderPublication* runningPublication_ = nullptr;  // identity only
  LayerWarpCancelFlag runningCancel_;
  bool stopping_ = false;

  std::thread worker_;
};

}  // namespace tw::warp
