// The hand-off of a clip's samples to the warp worker: the worker reads them in place while the
// core thread records the clip anew, gives it a new take or deletes it. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dsp/warp/layer_warp_render_publication.h"
#include "dsp/warp/layer_warp_render_service.h"
#include "platform/page_reservation.h"
#include "session/media/clip_samples.h"

namespace tw {
namespace {

constexpr size_t kSamples = 1 << 16;

// A take of kSamples floats of `value` in a page reservation, as a recording hands it over.
ClipSamples Take(float value) {
  platform::PageReservation pages(kSamples * sizeof(float));
  EXPECT_TRUE(pages.commit(kSamples * sizeof(float)));
  auto* f = static_cast<float*>(pages.data());
  for (size_t i = 0; i < kSamples; ++i) f[i] = value;
  ClipSamples s;
  s.adopt(std::move(pages), 0, kSamples);
  return s;
}

TEST(ClipSamplesConcurrencyTest, TheWarpWorkerReadsSharedSamplesWhileTheClipChanges) {
  std::atomic<int> rendered{0};
  std::atomic<int> wrong{0};
  // Each job's samples all hold its round number, which travels as the request's tune.
  warp::LayerWarpRenderService service([&](const warp::LayerWarpRenderRequest& request,
                                           warp::LayerWarpRenderOutput& output, std::string&,
                                           std::vector<warp::LayerWarpSegmentCacheEntry>*) {
    const auto expected = static_cast<float>(request.tune);
    for (float v : request.source) {
      if (v != expected) {
        wrong.fetch_add(1);
        break;
      }
    }
    rendered.fetch_add(1);
    output.channels = 1;
    output.frames = 1;
    output.samples.assign(1, 0.0f);
    return true;
  });

  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const auto value = static_cast<float>(round);
    auto clip = std::make_unique<ClipSamples>(round % 2 == 0 ? Take(value)
                                                             : ClipSamples(std::vector<float>(kSamples, value)));
    // One layer per round: no job supersedes another, so every one is rendered.
    auto publication = std::make_shared<warp::LayerWarpRenderPublication>();
    warp::LayerWarpRenderJob job;
    job.publication = publication;
    job.generation = publication->requestGeneration();
    job.sourceSamples = clip->share();
    job.sourceSampleCount = clip->size();
    job.request.tune = value;
    ASSERT_NE(job.sourceSamples, nullptr);
    service.submit(std::move(job));
    // What the core thread does next while the worker may be reading.
    switch (round % 4) {
      case 0:  // recorded anew
        clip->clear();
        clip->reserve(kSamples);
        clip->resize(kSamples, -1.0f);
        for (float& v : *clip) v = -2.0f;
        break;
      case 1:  // a new take
        *clip = Take(-3.0f);
        break;
      case 2:  // cut and grown
        clip->resize(kSamples / 2);
        clip->resize(2 * kSamples, -4.0f);
        for (float& v : *clip) v = -5.0f;
        break;
      default:  // deleted
        clip.reset();
        break;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rendered.load() < kRounds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(rendered.load(), kRounds);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tw
