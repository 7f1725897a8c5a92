/*
 * Drives the warp render worker through the life of a job: submit, supersede, cancel, fail,
 * publish and shut down. A test ties a job to a layer's publication, submits it, and polls that
 * publication until it shows the job's generation. For most tests ScriptedPass takes the place of
 * the render and decides by job id whether it succeeds, blocks, fails or throws, so the worker can
 * be held on one job while others queue behind it. To prove that something did not happen, a test
 * first lets a later job finish, or destroys the service.
 */
#include "dsp/warp/layer_warp_render_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#include "support/scoped_env.h"
#include "dsp/warp/warp_test_signals.h"

namespace tw::warp {
namespace {

// Waits (bounded) until `done` holds; the bound only guards against a hang.
bool WaitUntil(const std::function<bool()>& done) {
  // The condition is tested before the first sleep, so one that already holds costs no wait. A
  // timeout returns false, which callers turn into a test failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Block ends on release() or on the job's cancel flag, BlockIgnoringCancel on release() alone. The
// two lead-in values let the main pass succeed and spoil only the second one. ThrowInt covers an
// exception that is not a std::exception and so has no message.
enum class Behaviour { Succeed, Block, BlockIgnoringCancel, Fail, ThrowBadAlloc, ThrowRuntime,
                       ThrowInt, FailLeadIn, ThrowInLeadIn };

// A render pass driven by the test. Each job is told apart by its request's tune, used as an id.
class ScriptedPass {
 public:
  // The returned function holds a pointer to this object, so the script must outlive the service
  // that calls it. In the fixture it does: the service is a local of the test body, the script a
  // member.
  LayerWarpRenderPass pass() {
    return [this](const LayerWarpRenderRequest& request, LayerWarpRenderOutput& output,
                  std::string& error, std::vector<LayerWarpSegmentCacheEntry>*) {
      return run(request, output, error);
    };
  }
  // Call this before submitting the job, since the worker reads the value when the pass starts. An
  // id with no entry succeeds.
  void set(int id, Behaviour b) {
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour_[id] = b;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays set for good: after one release no later job of this script blocks, so a test that has
    // to block again needs a new script.
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can walk it while the worker appends to the
  // original.
  std::vector<int> started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  std::vector<int> finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  bool hasStarted(int id) {
    // Takes no lock itself: started() locks the same mutex, which is not recursive.
    for (int s : started()) {
      if (s == id) return true;
    }
    return false;
  }
  // Atomic because the worker raises it after letting go of the mutex, while the test reads it
  // without one.
  std::atomic<int> sawCancel{0};

 private:
  bool run(const LayerWarpRenderRequest& request, LayerWarpRenderOutput& output,
           std::string& error) {
    const int id = static_cast<int>(request.tune);
    // A pass without a loop context is taken as the lead-in. Only main passes are recorded, so a
    // job with a lead-in still appears once in each list.
    const bool leadIn = !request.loopContext;
    Behaviour b;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!leadIn) started_.push_back(id);
      b = behaviour_.count(id) ? behaviour_[id] : Behaviour::Succeed;
      if (b == Behaviour::Block || b == Behaviour::BlockIgnoringCancel) {
        const bool honourCancel = b == Behaviour::Block;
        // The wait gives up the mutex, so release() and started() can get in meanwhile. It wakes
        // every millisecond because setting a cancel flag does not notify the condition variable.
        while (!released_ && !(honourCancel && request.cancel && request.cancel->load())) {
          cv_.wait_for(lock, std::chrono::milliseconds(1));
        }
      }
      // Means that the pass got beyond its wait, not that it succeeded: jobs that go on to fail,
      // throw or report a cancel are listed too.
      if (!leadIn) finished_.push_back(id);
    }
    // Checked for every behaviour, so even a BlockIgnoringCancel job reports the cancel once
    // released, if its flag was set meanwhile.
    if (request.cancel && request.cancel->load()) {
      ++sawCancel;
      error = "Warp render cancelled.";
      return false;
    }
    switch (b) {
      case Behaviour::Fail:
        error = "boom";
        return false;
      case Behaviour::ThrowBadAlloc:
        throw std::bad_alloc();
      case Behaviour::ThrowRuntime:
        throw std::runtime_error("oops");
      case Behaviour::ThrowInt:
        throw 42;
      case Behaviour::FailLeadIn:
        if (leadIn) {
          error = "lead-in boom";
          return false;
        }
        break;
      case Behaviour::ThrowInLeadIn:
        if (leadIn) throw std::bad_alloc();
        break;
      default:
        break;
    }
    output.channels = 1;
    // Different lengths tell the two outputs apart, and the samples hold the id, so a test can see
    // whose render was published. The ranges are passed back for the same reason.
    output.frames = leadIn ? 7 : 3;
    output.samples.assign(static_cast<size_t>(output.frames), static_cast<float>(id));
    output.segments.rangeStart = static_cast<double>(request.rangeStart);
    output.segments.rangeEnd = static_cast<double>(request.rangeEnd);
    return true;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, Behaviour> behaviour_;
  std::vector<int> started_;
  std::vector<int> finished_;
  bool released_ = false;
};

class LayerWarpRenderServiceTest : public ::testing::Test {
 protected:
  LayerWarpRenderJob makeJob(const std::shared_ptr<LayerWarpRenderPublication>& publication,
                             int id) {
    LayerWarpRenderJob job;
    job.publication = publication;
    // Takes a new generation at once, so merely making a second job for a layer turns the first
    // one stale, even before the second is submitted.
    job.generation = publication->requestGeneration();
    job.clipIdentity = &clip_;
    job.sourceKey = 5;
    // Points at the samples but shares ownership of the whole vector, so the job alone can keep
    // the data alive.
    job.sourceSamples = std::shared_ptr<const float>(samples_, samples_->data());
    job.sourceSampleCount = samples_->size();
    job.playbackTempo = 100.0;
    job.songTempo = 110.0;
    job.request.tune = id;
    job.request.sourceTempo = 90.0;
    job.request.targetTempo = 130.0;
    job.request.outputSampleRate = 48000.0;
    return job;
  }
  static std::shared_ptr<LayerWarpRenderPublication> layer() {
    return std::make_shared<LayerWarpRenderPublication>();
  }
  // Runs one more job on another layer and waits for it: everything queued before it is done.
  void drain(LayerWarpRenderService& service) {
    // A layer of its own keeps the sentinel from superseding the jobs under test. Its id, 999,
    // shows up in the script's lists, which is why the expected lists end with it.
    auto sentinel = layer();
    LayerWarpRenderJob job = makeJob(sentinel, 999);
    const uint64_t g = job.generation;
    service.submit(std::move(job));
    // A fatal assertion here returns from drain() only; the calling test goes on to its own
    // checks.
    ASSERT_TRUE(WaitUntil([&] { return sentinel->publishedGeneration() == g; }));
  }

  int clip_ = 0;
  std::shared_ptr<std::vector<float>> samples_ = std::make_shared<std::vector<float>>(64, 0.25f);
  ScriptedPass script_;
};

TEST_F(LayerWarpRenderServiceTest, PublishesARenderWithTheJobsRecords) {
  LayerWarpRenderService service(script_.pass());
  auto pub = layer();
  LayerWarpRenderJob job = makeJob(pub, 1);
  job.leadInWanted = true;
  job.leadInStart = 10;
  job.leadInEnd = 20;
  // Copied now because the job is moved into the service on the next line.
  const uint64_t g = job.generation;
  service.submit(std::move(job));
  ASSERT_TRUE(WaitUntil([&] { return pub->publishedGeneration() == g; }));
  const LayerWarpPublishedRender* r = pub->acquireForAudio();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->generation, g);
  EXPECT_FALSE(r->failed);
  EXPECT_EQ(r->clipIdentity, &clip_);
  EXPECT_EQ(r->sourceKey, 5u);
  EXPECT_EQ(r->sourceTempo, 90.0);
  EXPECT_EQ(r->targetTempo, 130.0);
  EXPECT_EQ(r->playbackTempo, 100.0);
  EXPECT_EQ(r->songTempo, 110.0);
  EXPECT_EQ(r->tune, 1.0);
  EXPECT_EQ(r->outputSampleRate, 48000.0);
  EXPECT_EQ(r->main.frames, 3);
  // Seven frames and the range 10 to 20 show that the pass ran a second time, with the lead-in's
  // own range.
  EXPECT_EQ(r->leadIn.frames, 7);
  EXPECT_EQ(r->leadIn.segments.rangeStart, 10.0);
  EXPECT_EQ(r->leadIn.segments.rangeEnd, 20.0);
}

TEST_F(LayerWarpRenderServiceTest, InvalidJobsAreDropped) {
  LayerWarpRenderService service(script_.pass());
  auto pub = layer();
  // Each job below lacks one thing it needs and has its own id, so a job wrongly accepted would be
  // named in the started list. Cancelling for a null publication must do nothing either.
  LayerWarpRenderJob noPublication = makeJob(pub, 1);
  noPublication.publication.reset();
  service.submit(std::move(noPublication));
  LayerWarpRenderJob noGeneration = makeJob(pub, 2);
  noGeneration.generation = 0;
  service.submit(std::move(noGeneration));
  LayerWarpRenderJob noSource = makeJob(pub, 3);
  noSource.sourceSamples.reset();
  service.submit(std::move(noSource));
  LayerWarpRenderJob noSamples = makeJob(pub, 4);
  noSamples.sourceSampleCount = 0;
  service.submit(std::move(noSamples));
  service.cancelJobsFor(nullptr);
  drain(service);
  EXPECT_EQ(script_.started(), std::vector<int>{999});
}

TEST_F(LayerWarpRenderServiceTest, ANewSubmitSupersedesTheQueuedAndTheRunningJob) {
  LayerWarpRenderService service(script_.pass());
  auto pub = layer();
  // The first job keeps the worker until both later submits are in, so the second is still
  // queued when the third supersedes it.
  script_.set(1, Behaviour::BlockIgnoringCancel);
  service.submit(makeJob(pub, 1));
  ASSERT_TRUE(WaitUntil([&] { return script_.hasStarted(1); }));
  LayerWarpRenderJob second = makeJob(pub, 2);
  auto secondCancel = std::make_shared<std::atomic<bool>>(false);
  second.cancel = secondCancel;
  service.submit(std::move(second));
  LayerWarpRenderJob third = makeJob(pub, 3);
  const uint64_t g3 = third.generation;
  service.submit(std::move(third));
  // Read while job 1 still holds the worker, so the flag must have been set by submit() itself.
  EXPECT_TRUE(secondCancel->load());
  script_.release();
  ASSERT_TRUE(WaitUntil([&] { return pub->publishedGeneration() == g3; }));
  EXPECT_EQ(script_.started(), (std::vector<int>{1, 3}));
  // Counts job 1 alone: it was superseded while running and reports that once released. Job 2 was
  // dropped from the queue and never reached the pass.
  EXPECT_EQ(script_.sawCancel.load(), 1);
  EXPECT_EQ(pub->acquireForAudio()->main.samples[0], 3.0f);
}

TEST_F(LayerWarpRenderServiceTest, CancelJobsForStopsRunningAndRemovesQueuedJobs) {
  LayerWarpRenderService service(script_.pass());
  auto running = layer();
  auto queued = layer();
  script_.set(1, Behaviour::Block);
  service.submit(makeJob(running, 1));
  ASSERT_TRUE(WaitUntil([&] { return script_.hasStarted(1); }));
  LayerWarpRenderJob waiting = makeJob(queued, 2);
  auto waitingCancel = std::make_shared<std::atomic<bool>>(false);
  waiting.cancel = waitingCancel;
  service.submit(std::move(waiting));
  const uint64_t before = queued->requestedGeneration();
  service.cancelJobsFor(queued);
  EXPECT_EQ(queued->requestedGeneration(), before + 1);
  EXPECT_TRUE(waitingCancel->load());
  // Nothing calls release() in this test, so job 1 ends only if this sets its cancel flag;
  // otherwise drain() would time out.
  service.cancelJobsFor(running);
  drain(service);
  EXPECT_EQ(script_.started(), (std::vector<int>{1, 999}));
  EXPECT_EQ(running->publishedGeneration(), 0u);
  EXPECT_EQ(queued->publishedGeneration(), 0u);
}

// A source whose owner records the thread that frees it.
class TrackedSource {
 public:
  explicit TrackedSource(size_t count, float value) {
    auto* samples = new std::vector<float>(count, value);
    // The deleter writes to this object, so a TrackedSource must outlive every reference to its
    // samples. The lock is needed because the last reference may go on the worker while the test
    // polls freed().
    owner_ = std::shared_ptr<std::vector<float>>(samples, [this](std::vector<float>* v) {
      std::lock_guard<std::mutex> lock(mutex_);
      freedOn_ = std::this_thread::get_id();
      freed_ = true;
      delete v;
    });
  }
  // Hands the samples to `job`; the job's reference becomes the only one.
  void giveTo(LayerWarpRenderJob& job) {
    // Can be called once only: owner_ is empty afterwards. data_ keeps the address.
    job.sourceSamples = std::shared_ptr<const float>(owner_, owner_->data());
    job.sourceSampleCount = owner_->size();
    data_ = owner_->data();
    owner_.reset();
  }
  // For comparing addresses only; once the samples are freed it points at nothing valid.
  const float* data() const { return data_; }
  bool freed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return freed_;
  }
  std::thread::id freedOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return freedOn_;
  }

 private:
  std::shared_ptr<std::vector<float>> owner_;
  const float* data_ = nullptr;
  std::mutex mutex_;
  bool freed_ = false;
  std::thread::id freedOn_;
};

TEST_F(LayerWarpRenderServiceTest, AJobReadsItsSourceInPlaceAfterItsOwnerLetGo) {
  TrackedSource source(1000, 0.5f);  // outlives the service, whose worker frees the samples
  // Atomic because the pass writes them on the worker. They are declared before the service so
  // that they are still there while its worker runs.
  std::atomic<const float*> seenData{nullptr};
  std::atomic<float> seenSum{0.0f};
  LayerWarpRenderService service([&](const LayerWarpRenderRequest& request, LayerWarpRenderOutput& output,
                                     std::string&, std::vector<LayerWarpSegmentCacheEntry>*) {
    float sum = 0.0f;
    for (float v : request.source) sum += v;
    seenData.store(request.source.data());
    seenSum.store(sum);
    output.channels = 1;
    output.frames = 1;
    output.samples.assign(1, 0.0f);
    return true;
  });
  auto pub = layer();
  LayerWarpRenderJob job = makeJob(pub, 1);
  source.giveTo(job);
  const uint64_t g = job.generation;
  service.submit(std::move(job));
  ASSERT_TRUE(WaitUntil([&] { return pub->publishedGeneration() == g; }));
  EXPECT_EQ(seenData.load(), source.data()) << "the worker read a copy";
  EXPECT_FLOAT_EQ(seenSum.load(), 500.0f);
  // Publishing comes before the job lets go of its source, so the free has to be waited for
  // separately.
  EXPECT_TRUE(WaitUntil([&] { return source.freed(); }));
  EXPECT_NE(source.freedOn(), std::this_thread::get_id());
}

// A superseded or cancelled job may hold the last reference to a long take: the submitting (core)
// thread lets go of it on the worker instead of freeing it.
TEST_F(LayerWarpRenderServiceTest, ADroppedJobsSourceIsFreedOnTheWorker) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "superseded");
    TrackedSource source(1000, 0.5f);  // outlives the service, whose worker frees the samples
    // A new script for each round, since the fixture's would stay released after the first.
    ScriptedPass script;
    LayerWarpRenderService service(script.pass());
    script.set(1, Behaviour::BlockIgnoringCancel);
    // The blocker has a layer of its own, so superseding or cancelling the other layer's job
    // leaves it running.
    service.submit(makeJob(layer(), 1));
    ASSERT_TRUE(WaitUntil([&] { return script.hasStarted(1); }));
    auto pub = layer();
    LayerWarpRenderJob queued = makeJob(pub, 2);
    source.giveTo(queued);
    service.submit(std::move(queued));
    if (cancel) {
      service.cancelJobsFor(pub);
    } else {
      service.submit(makeJob(pub, 3));
    }
    // The job is already dropped, but the worker is still busy with job 1. Samples freed by now
    // would have been freed on this thread.
    EXPECT_FALSE(source.freed());
    script.release();
    ASSERT_TRUE(WaitUntil([&] { return source.freed(); }));
    EXPECT_NE(source.freedOn(), std::this_thread::get_id());
    EXPECT_FALSE(script.hasStarted(2));
  }
}

TEST_F(LayerWarpRenderServiceTest, ARequestMadeWhileRunningDiscardsTheFinishedRender) {
  LayerWarpRenderService service(script_.pass());
  script_.set(1, Behaviour::BlockIgnoringCancel);
  auto fresh = layer();
  LayerWarpRenderJob job = makeJob(fresh, 1);
  service.submit(std::move(job));
  ASSERT_TRUE(WaitUntil([&] { return script_.hasStarted(1); }));
  // Raises the generation without touching the cancel flag, so the pass isn't told to stop; the
  // comparison at publishing has to turn the render away.
  fresh->bumpRequestedGeneration();  // the layer changed while the job runs
  script_.release();
  drain(service);
  EXPECT_EQ(script_.finished(), (std::vector<int>{1, 999}));
  EXPECT_EQ(fresh->publishedGeneration(), 0u);  // ran to the end, but stale: not published
}

TEST_F(LayerWarpRenderServiceTest, StaleOrDeactivatedJobsAreSkippedUnstarted) {
  LayerWarpRenderService service(script_.pass());
  auto blocker = layer();
  script_.set(1, Behaviour::BlockIgnoringCancel);
  service.submit(makeJob(blocker, 1));
  ASSERT_TRUE(WaitUntil([&] { return script_.hasStarted(1); }));
  auto stale = layer();
  service.submit(makeJob(stale, 2));
  // Neither this nor the deactivation below goes through the service, so both jobs stay queued and
  // the worker must notice when it takes them up.
  stale->bumpRequestedGeneration();
  auto gone = layer();
  service.submit(makeJob(gone, 3));
  gone->deactivate();
  script_.release();
  drain(service);
  EXPECT_EQ(script_.started(), (std::vector<int>{1, 999}));
  EXPECT_EQ(stale->publishedGeneration(), 0u);
  EXPECT_EQ(gone->publishedGeneration(), 0u);
}

TEST_F(LayerWarpRenderServiceTest, AFailedRenderIsPublishedAsFailedAndLogged) {
  test::ScopedTempDir dir;
  test::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  test::LogCapture log;
  LayerWarpRenderService service(script_.pass());
  auto pub = layer();
  // A good render goes first, so the failure has to replace published audio: afterwards the layer
  // holds an empty failed render, not the old samples.
  LayerWarpRenderJob good = makeJob(pub, 1);
  const uint64_t g1 = good.generation;
  service.submit(std::move(good));
  ASSERT_TRUE(WaitUntil([&] { return pub->publishedGeneration() == g1; }));

  script_.set(2, Behaviour::Fail);
  LayerWarpRenderJob bad = makeJob(pub, 2);
  const uint64_t g2 = bad.generation;
  service.submit(std::move(bad));
  // Whoever waits for generation g2 is answered.
  ASSERT_TRUE(WaitUntil([&] { return pub->publishedGeneration() == g2; }));
  const LayerWarpPublishedRender* r = pub->acquireForAudio();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->failed);
  EXPECT_EQ(r->error, "boom");
  EXPECT_EQ(r->generation, g2);
  EXPECT_EQ(r->main.channels, 0);
  EXPECT_TRUE(r->main.samples.empty());
  EXPECT_EQ(r->clipIdentity, &clip_);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] WarpRenderFailed generation=" + std::to_string(g2) + " error=boom"),
            std::string::npos)
      << text;
}

TEST_F(LayerWarpRenderServiceTest, EveryExceptionEndsTheJobAsFailedAndTheWorkerGoesOn) {
  struct Case {
    Behaviour behaviour;
    const char* error;
  };
  // Running out of memory has its own wording, other standard exceptions pass on their message,
  // and a thrown int has none to give. An exception that left the worker's thread function would
  // end the whole process.
  const Case cases[] = {
      {Behaviour::ThrowBadAlloc, "Warp render ran out of memory: std::bad_alloc"},
      {Behaviour::ThrowRuntime, "Warp render failed: oops"},
      {Behaviour::ThrowInt, "Warp render failed: unknown exception"},
  };
  LayerWarpRenderService service(script_.pass());
  int id = 10;
  for (const Case& c : cases) {
    auto pub = layer();
    script_.set(id, c.behaviour);
    LayerWarpRenderJob job = makeJob(pub, id);
    const uint64_t g = job.generation;
    service.submit(std::move(job));
    ASSERT_TRUE(WaitUntil([&] { return pub->publishedGeneration() == g; })) << c.error;
    const LayerWarpPublishedRender* r = pub->acquireForAudio();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->failed);
    EXPECT_EQ(r->error, c.error);
    ++id;
  }
  drain(service);  // the worker still renders
}

TEST_F(LayerWarpRenderServiceTest, AFailedLeadInStillPublishesTheMainOutput) {
  LayerWarpRenderService service(script_.pass());
  int id = 1;
  // Id 1 reports an error from the lead-in pass, id 2 throws in it. Either way the main output
  // keeps its 3 frames and the lead-in is left empty.
  for (Behaviour b : {Behaviour::FailLeadIn, Behaviour::ThrowInLeadIn}) {
    auto pub = layer();
    script_.set(id, b);
    LayerWarpRenderJob job = makeJob(pub, id);
    job.leadInWanted = true;
    job.leadInStart = 0;
    job.leadInEnd = 8;
    const uint64_t g = job.generation;
    service.submit(std::move(job));
    ASSERT_TRUE(WaitUntil([&] { return pub->publishedGeneration() == g; }));
    const LayerWarpPublishedRender* r = pub->acquireForAudio();
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->failed) << id;
    EXPECT_EQ(r->main.frames, 3) << id;
    EXPECT_EQ(r->leadIn.channels, 0) << id;
    EXPECT_EQ(r->leadIn.frames, 0) << id;
    ++id;
  }
}

TEST_F(LayerWarpRenderServiceTest, ShutdownStopsTheRunningJobAndStartsNoQueuedOne) {
  auto running = layer();
  auto queued = layer();
  {
    // The end of this scope is the shutdown under test. Job 1 is never released, so the destructor
    // must cancel it or hang, and the checks after the scope run when the worker has stopped.
    LayerWarpRenderService service(script_.pass());
    script_.set(1, Behaviour::Block);
    service.submit(makeJob(running, 1));
    ASSERT_TRUE(WaitUntil([&] { return script_.hasStarted(1); }));
    service.submit(makeJob(queued, 2));
    service.submit(makeJob(layer(), 3));
  }
  EXPECT_EQ(script_.started(), std::vector<int>{1});
  EXPECT_EQ(script_.sawCancel.load(), 1);
  EXPECT_EQ(running->publishedGeneration(), 0u);
  EXPECT_EQ(queued->publishedGeneration(), 0u);
}

#if defined(__SSE__)
// The worker renders with denormals flushed, as the engine's render threads do: a vocoder tail
// decaying through denormal values would otherwise slow every render down many times over.
TEST_F(LayerWarpRenderServiceTest, TheWorkerRendersWithFlushToZeroAndDenormalsAreZero) {
  std::atomic<unsigned> csr{0};
  LayerWarpRenderService service([&csr](const LayerWarpRenderRequest&, LayerWarpRenderOutput& output,
                                        std::string&, std::vector<LayerWarpSegmentCacheEntry>*) {
    // The control register belongs to each thread, so it has to be read inside the pass, on the
    // worker. In the mask checked below, 0x8000 is flush-to-zero and 0x0040 is denormals-are-zero.
    csr.store(_mm_getcsr());
    output.channels = 1;
    output.frames = 1;
    output.samples.assign(1, 0.0f);
    return true;
  });
  auto pub = layer();
  LayerWarpRenderJob job = makeJob(pub, 1);
  const uint64_t g = job.generation;
  service.submit(std::move(job));
  ASSERT_TRUE(WaitUntil([&] { return pub->publishedGeneration() == g; }));
  EXPECT_EQ(csr.load() & 0x8040u, 0x8040u);
}
#endif

TEST(LayerWarpRenderServiceRealPassTest, RendersAndReusesTheSegmentCache) {
  LayerWarpRenderService service;
  auto pub = std::make_shared<LayerWarpRenderPublication>();
  const auto tone = std::make_shared<const std::vector<float>>(testing::Sine(22050, 2, 440.0, 44100.0));
  int clip = 0;
  // Both rounds use the same publication, clip address and source key, so the second finds the
  // segment cache left by the first.
  for (int round = 0; round < 2; ++round) {
    LayerWarpRenderJob job;
    job.publication = pub;
    job.generation = pub->requestGeneration();
    job.clipIdentity = &clip;
    job.sourceKey = 1;
    job.sourceSamples = std::shared_ptr<const float>(tone, tone->data());
    job.sourceSampleCount = tone->size();
    job.request.frames = 22050;
    job.request.channels = 2;
    job.request.sourceSampleRate = 44100.0;
    job.request.outputSampleRate = 44100.0;
    job.request.targetTempo = 96.0;  // 1.25 times longer
    const uint64_t g = job.generation;
    service.submit(std::move(job));
    ASSERT_TRUE(WaitUntil([&] { return pub->publishedGeneration() == g; }));
    const LayerWarpPublishedRender* r = pub->acquireForAudio();
    ASSERT_NE(r, nullptr);
    ASSERT_FALSE(r->failed) << r->error;
    // 22050 frames times 1.25 is 27562.5, and llrint by default rounds a half to the even
    // neighbour, 27562.
    EXPECT_EQ(r->main.frames, 27562);  // llrint(27562.5)
    EXPECT_EQ(r->main.channels, 2);
    // No hit in round 0, when the cache is empty, and one in round 1.
    EXPECT_EQ(r->main.cacheHits, round);
  }
}

}  // namespace
}  // namespace tw::warp
