#include "dsp/warp/layer_warp_render_service.h"

#include <chrono>
#include <exception>
#include <new>
#include <span>
#include <utility>

#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "dsp/warp/warp_renderer.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tw::warp {

namespace {

constexpr int64_t kIdleSleepNs = 1'000'000'000;  // a bound only: a queued job wakes the worker

bool IsSet(const LayerWarpCancelFlag& flag) { return flag && flag->load(); }

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Flush-to-zero and denormals-are-zero, as on the engine's render threads: a decaying vocoder
// tail would otherwise crawl through denormal arithmetic.
void FlushDenormalsOnThisThread() {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
}

}  // namespace

LayerWarpRenderService::LayerWarpRenderService()
    : LayerWarpRenderService([](const LayerWarpRenderRequest& request,
                                LayerWarpRenderOutput& output, std::string& error,
                                std::vector<LayerWarpSegmentCacheEntry>* cache) {
        return RenderLayerWarp(request, output, error, cache);
      }) {}

LayerWarpRenderService::LayerWarpRenderService(LayerWarpRenderPass pass)
    : pass_(std::move(pass)) {
  worker_ = std::thread([this] { workerLoop_(); });
}

LayerWarpRenderService::~LayerWarpRenderService() {
  std::deque<LayerWarpRenderJob> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (runningCancel_) runningCancel_->store(true);
    for (LayerWarpRenderJob& job : queue_) {
      if (job.cancel) job.cancel->store(true);
    }
    dropped.swap(queue_);
    for (LayerWarpRenderJob& job : discarded_) dropped.push_back(std::move(job));
    discarded_.clear();
  }
  wake_.bump();
  if (worker_.joinable()) worker_.join();
  runningCancel_.reset();
}

void LayerWarpRenderService::discardQueuedJobsOf_(const LayerWarpRenderPublication* publication) {
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->publication.get() == publication) {
      if (it->cancel) it->cancel->store(true);
      discarded_.push_back(std::move(*it));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

void LayerWarpRenderService::submit(LayerWarpRenderJob job) {
  if (!job.publication || job.generation == 0 || !job.sourceSamples || job.sourceSampleCount == 0) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!job.cancel) job.cancel = std::make_shared<std::atomic<bool>>(false);
    if (runningPublication_ == job.publication.get() && runningCancel_) {
      runningCancel_->store(true);
    }
    discardQueuedJobsOf_(job.publication.get());
    queue_.push_back(std::move(job));
  }
  wake_.bump();
}

void LayerWarpRenderService::cancelJobsFor(
    const std::shared_ptr<LayerWarpRenderPublication>& publication) {
  if (!publication) return;
  publication->bumpRequestedGeneration();
  bool discarded = false;
  {
    std::lock_guard lock(mutex_);
    if (runningPublication_ == publication.get() && runningCancel_) runningCancel_->store(true);
    const size_t before = discarded_.size();
    discardQueuedJobsOf_(publication.get());
    discarded = discarded_.size() != before;
  }
  if (discarded) wake_.bump();
}

void LayerWarpRenderService::clearRunning_(const LayerWarpCancelFlag& cancel) {
  std::lock_guard lock(mutex_);
  if (runningCancel_ == cancel) {
    runningCancel_.reset();
    runningPublication_ = nullptr;
  }
}

void LayerWarpRenderService::workerLoop_() {
  FlushDenormalsOnThisThread();
  for (;;) {
    LayerWarpRenderJob job;
    std::deque<LayerWarpRenderJob> discarded;
    // Read before the queue is looked at: a job queued after it ends the sleep at once.
    const uint32_t seen = wake_.value();
    bool taken = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      discarded.swap(discarded_);
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
        runningPublication_ = job.publication.get();
        runningCancel_ = job.cancel;
        taken = true;
      }
    }
    discarded.clear();  // their sources are freed here, outside the lock
    if (!taken) {
      wake_.sleepUntil(seen, SteadyNowNs() + kIdleSleepNs);
      continue;
    }
    // Nothing may escape the worker: a job that throws (out of memory included) ends as a
    // failed job, and the worker goes on with the next one.
    std::string escaped;
    try {
      runJob_(job);
    } catch (const std::exception& e) {
      escaped = std::string("Warp render failed: ") + e.what();
    } catch (...) {
      escaped = "Warp render failed: unknown exception";
    }
    if (!escaped.empty()) {
      TW_LOG(1, 1) << "[DIAG] WarpRenderWorkerException message=" << escaped << '\n';
      try {
        publishFailure_(job, escaped);
      } catch (...) {
        // Out of memory even for the failure record: the next request for the layer answers.
        TW_LOG(1, 1) << "[DIAG] WarpRenderFailurePublishError message=" << CurrentExceptionMessage() << '\n';
      }
    }
    if (job.publication && job.cancel) job.publication->clearRunningCancel(job.cancel);
    clearRunning_(job.cancel);
  }
}

void LayerWarpRenderService::runJob_(LayerWarpRenderJob& job) {
  LayerWarpRenderPublication* publication = job.publication.get();
  if (publication != nullptr && job.cancel) publication->attachRunningCancel(job.cancel);
  if (publication == nullptr || !publication->isActive() ||
      publication->requestedGeneration() != job.generation) {
    return;  // stale or torn down: a newer request (or none) answers for this layer
  }

  LayerWarpRenderOutput main;
  LayerWarpRenderOutput leadIn;
  std::string error;
  bool ok = false;
  try {
    const void* identity =
        job.clipIdentity != nullptr ? job.clipIdentity : static_cast<const void*>(job.sourceSamples.get());
    std::shared_ptr<LayerWarpSegmentRenderCache> cache =
        publication->acquireSegmentCache(identity, job.sourceKey);
    job.request.source = std::span<const float>(job.sourceSamples.get(), job.sourceSampleCount);
    job.request.cancel = job.cancel.get();
    ok = pass_(job.request, main, error, &cache->entries);
    if (ok && job.leadInWanted && !IsSet(job.cancel)) {
      LayerWarpRenderRequest leadRequest = job.request;
      leadRequest.rangeEnabled = true;
      leadRequest.rangeStart = job.leadInStart;
      leadRequest.rangeEnd = job.leadInEnd;
      leadRequest.loopContext = false;
      std::string leadError;
      bool leadOk = false;
      // The lead-in does not use the segment cache: it would replace the main pass's entries.
      // Its failure, exceptions included, leaves the main output standing.
      try {
        leadOk = pass_(leadRequest, leadIn, leadError, nullptr);
      } catch (const std::exception& e) {
        leadError = e.what();
      } catch (...) {
        leadError = "unknown exception";
      }
      if (!leadOk) {
        leadIn = LayerWarpRenderOutput{};
        TW_LOG(2, 2) << "[DIAG] WarpRenderLeadInFailed generation=" << job.generation
                     << " error=" << leadError << '\n';
      }
    }
  } catch (const std::bad_alloc& e) {
    ok = false;
    error = std::string("Warp render ran out of memory: ") + e.what();
  } catch (const std::exception& e) {
    ok = false;
    error = std::string("Warp render failed: ") + e.what();
  } catch (...) {
    ok = false;
    error = "Warp render failed: unknown exception";
  }

  publication->clearRunningCancel(job.cancel);
  clearRunning_(job.cancel);

  // A cancelled job has been superseded (or the service is stopping): it answers nothing.
  if (IsSet(job.cancel)) return;

  if (!ok) {
    if (error.empty()) error = "Warp render failed.";
    publishFailure_(job, error);
    return;
  }
  std::unique_ptr<LayerWarpPublishedRender> render = makeRender_(job);
  render->main = std::move(main);
  render->leadIn = std::move(leadIn);
  publication->publish(std::move(render));
}

std::unique_ptr<LayerWarpPublishedRender> LayerWarpRenderService::makeRender_(
    const LayerWarpRenderJob& job) {
  auto render = std::make_unique<LayerWarpPublishedRender>();
  render->generation = job.generation;
  render->clipIdentity = job.clipIdentity;
  render->sourceKey = job.sourceKey;
  render->sourceTempo = job.request.sourceTempo;
  render->targetTempo = job.request.targetTempo;
  render->playbackTempo = job.playbackTempo;
  render->songTempo = job.songTempo;
  render->tune = job.request.tune;
  render->outputSampleRate = job.request.outputSampleRate;
  return render;
}

void LayerWarpRenderService::publishFailure_(const LayerWarpRenderJob& job,
                                             const std::string& error) {
  // A cancelled job has been superseded (or the service is stopping): it answers nothing.
  if (!job.publication || IsSet(job.cancel)) return;
  // A failed render still answers its generation, so that nothing waits for it forever.
  TW_LOG(1, 1) << "[DIAG] WarpRenderFailed generation=" << job.generation << " error=" << error
               << '\n';
  std::unique_ptr<LayerWarpPublishedRender> render = makeRender_(job);
  render->failed = true;
  render->error = error;
  job.publication->publish(std::move(render));
}

}  // namespace tw::warp
