// The hand-offs between the three threads of a run, with the real clock: the core thread's
// push against the worker's drain and the UI thread's status reads, and the stop handshake
// that leaves no block half-written and none arriving after the final drain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "support/fake_window_capture.h"
#include "video/master_audio_tap.h"
#include "support/recording_video_encoder.h"
#include "support/scoped_env.h"
#include "video/video_capture_service.h"

namespace tw {
namespace {

class VideoCaptureConcurrencyTest : public ::testing::Test {
 protected:
  VideoCaptureConcurrencyTest() {
    VideoCaptureBackends b;
    b.isWindow = [](uint32_t) { return true; };
    b.openCapture = [this](uint32_t) { return std::make_unique<test::FakeWindowCapture>(script_); };
    b.openEncoder = [this](const VideoEncoderRequest& r) -> std::unique_ptr<VideoRunEncoder> {
      return std::make_unique<test::RecordingVideoEncoder>(run_, r);
    };
    b.clock = &SystemVideoClock();
    service_ = std::make_unique<VideoCaptureService>(std::move(b));
    settings_.directory = temp_.path().string();
    settings_.sizeIndex = 2;
  }

  // The core thread: pushes a block of 48 frames every millisecond, the engine's pace at 48 kHz
  // in small blocks, 20 ms ahead of the clock as the core keeps a lead, until told to stop,
  // counting them.
  std::thread Core(std::atomic<bool>& running, std::atomic<int64_t>& pushed) {
    return std::thread([this, &running, &pushed] {
      std::vector<float> left(48, 0.25f), right(48, -0.25f);
      auto next = std::chrono::steady_clock::now() - std::chrono::milliseconds(20);
      while (running.load()) {
        service_->pushMasterAudio(left.data(), right.data(), 48, 48000);
        pushed.fetch_add(1);
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
    });
  }

  VideoCaptureStatus WaitWhileActive() {
    for (int i = 0; i < 20000; ++i) {
      const VideoCaptureStatus s = service_->getStatus();
      if (s.state != 1 && s.state != 2 && s.state != 3) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return service_->getStatus();
  }

  test::ScopedTempDir temp_;
  std::shared_ptr<test::FakeCaptureScript> script_ = std::make_shared<test::FakeCaptureScript>();
  std::shared_ptr<test::RecordedEncoderRun> run_ = std::make_shared<test::RecordedEncoderRun>();
  VideoCaptureSettings settings_;
  std::unique_ptr<VideoCaptureService> service_;
};

TEST_F(VideoCaptureConcurrencyTest, PushesDrainAndStatusReadsRunTogether) {
  std::atomic<bool> running{true};
  std::atomic<int64_t> pushed{0};
  // A run without a single picture ends in an error, so the reads go on until the worker has
  // grabbed one, however late a loaded machine lets it run.
  std::atomic<int> grabs{0};
  script_->onGrab = [&grabs](int) { grabs.fetch_add(1); };
  std::thread core = Core(running, pushed);
  ASSERT_TRUE(service_->startRecording(1, 48000, settings_));
  uint64_t lastVersion = 0;
  int64_t lastElapsed = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::milliseconds(600);
  const auto latest = start + std::chrono::seconds(30);
  for (auto now = start; now < latest && (now < until || grabs.load() < 2); now = std::chrono::steady_clock::now()) {
    const VideoCaptureStatus s = service_->getStatus();  // the pump's reads
    EXPECT_GE(s.stateVersion, lastVersion);
    if (s.state == 2) {
      EXPECT_GE(s.elapsedMs, lastElapsed);
      lastElapsed = s.elapsedMs;
    }
    lastVersion = s.stateVersion;
    EXPECT_EQ(s.outputPath.empty(), false);
  }
  service_->requestStop();
  const VideoCaptureStatus done = WaitWhileActive();
  running = false;
  core.join();
  service_->shutdown();
  ASSERT_EQ(done.state, 4) << done.message;
  EXPECT_GT(done.audioBlocks, 0);
  EXPECT_EQ(done.nonSilentAudioBlocks, done.audioBlocks);
  // The sound ends at the stop, and every block reached the encoder whole (a late core's gap
  // is silence).
  EXPECT_GE(run_->audioFrames(), static_cast<uint64_t>(done.elapsedMs) * 48);
  EXPECT_LT(run_->audioFrames(), static_cast<uint64_t>(done.elapsedMs + 1) * 48);
  for (size_t i = 0; i + 1 < run_->audio.size(); i += 2) {
    const float l = run_->audio[i];
    const float r = run_->audio[i + 1];
    ASSERT_TRUE((l == 0.0f && r == 0.0f) || (l == 0.25f && r == -0.25f)) << i;
  }
}

TEST_F(VideoCaptureConcurrencyTest, AfterTheStopHandshakeNoBlockArrives) {
  for (int round = 0; round < 5; ++round) {
    *run_ = {};
    std::atomic<bool> running{true};
    std::atomic<int64_t> pushed{0};
    std::thread core = Core(running, pushed);
    ASSERT_TRUE(service_->startRecording(1, 48000, settings_));
    while (service_->getStatus().state == 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 20 * round));
    if (round % 2 == 0) {
      service_->requestStop();
    } else {
      service_->shutdown();
    }
    const VideoCaptureStatus done = WaitWhileActive();
    service_->shutdown();
    // The worker has ended with the tap closed: the core keeps pushing and nothing is taken.
    const int64_t before = pushed.load();
    while (pushed.load() < before + 200) std::this_thread::yield();
    running = false;
    core.join();
    ASSERT_EQ(done.state, 4) << done.message;
    const VideoCaptureStatus after = service_->getStatus();
    EXPECT_EQ(after.audioBlocks, done.audioBlocks);
    EXPECT_EQ(after.droppedAudioBlocks, done.droppedAudioBlocks);
  }
}

// A run whose encoder takes its time to go (its own threads or process ending) has published
// its end already: the next start on the UI thread neither waits for that teardown nor shares
// anything with it, and every worker is joined in the end.
TEST_F(VideoCaptureConcurrencyTest, AStartAfterARunDoesNotWaitForThatRunsTeardown) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> tearingDown{false};
  run_->onDestroy = [&tearingDown, released] {
    tearingDown.store(true);
    released.wait();
  };
  ASSERT_TRUE(service_->startRecording(1, 48000, settings_));
  while (service_->getStatus().state == 1) std::this_thread::yield();
  service_->requestStop();
  ASSERT_EQ(WaitWhileActive().state, 4);
  while (!tearingDown.load()) std::this_thread::yield();

  // Should the start wait for the held teardown after all, the teardown is let go after a while
  // so that the test ends and reports it.
  std::atomic<bool> started{false};
  std::atomic<bool> releasedByWatchdog{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!started.load()) {
      releasedByWatchdog.store(true);
      release.set_value();
    }
  });
  run_ = std::make_shared<test::RecordedEncoderRun>();
  const bool accepted = service_->startRecording(1, 48000, settings_);
  started.store(true);
  watchdog.join();
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(releasedByWatchdog.load()) << "the start waited for the previous run's teardown";
  while (service_->getStatus().state == 1) std::this_thread::yield();
  EXPECT_EQ(service_->getStatus().state, 2) << service_->getStatus().message;
  service_->requestStop();
  EXPECT_EQ(WaitWhileActive().state, 4);
  if (!releasedByWatchdog.load()) release.set_value();
  service_->shutdown();
  EXPECT_TRUE(run_->destroyed);
}

// The core thread fills the sound store while the worker empties it, round and round its end,
// with blocks of every size: each block the worker takes is whole and in order, and every
// block was either taken or counted as lost to a full store.
TEST(MasterAudioTapRace, BlocksCrossTheStoresEndWholeWhileBothSidesRun) {
  constexpr unsigned kRate = 48000;
  auto tap = std::make_unique<MasterAudioTap>();
  tap->prepare(kRate);
  tap->active = true;
  const size_t sizes[] = {2048, 1, 512, 37, 1024, 2047, 64, 301};
  constexpr int kBlocks = 10000;  // some fifteen times round the store
  std::atomic<bool> pushedAll{false};
  std::thread core([&] {
    std::vector<float> left(2048), right(2048);
    uint64_t frame = 0;
    for (int i = 0; i < kBlocks; ++i) {
      const size_t frames = sizes[i % std::size(sizes)];
      for (size_t f = 0; f < frames; ++f) {
        left[f] = static_cast<float>((frame + f) % 1000003);
        right[f] = -left[f];
      }
      tap->push(MasterAudioOffer{left.data(), right.data(), frames, kRate}, kRate);
      frame += frames;
    }
    pushedAll = true;
  });
  int64_t taken = 0;
  uint64_t lastEnd = 0;
  bool whole = true, inOrder = true;
  MasterAudioBlock block;
  for (;;) {
    const bool done = pushedAll.load();
    if (!tap->front(block)) {
      if (done) break;
      std::this_thread::yield();
      continue;
    }
    inOrder = inOrder && block.position >= lastEnd;
    for (size_t f = 0; f < block.frames; ++f) {
      const auto expected = static_cast<float>((block.position + f) % 1000003);
      whole = whole && block.samples[2 * f] == expected && block.samples[2 * f + 1] == -expected;
    }
    lastEnd = block.position + block.frames;
    ++taken;
    tap->advance();
  }
  core.join();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(taken + tap->droppedAudioBlocks.load(), kBlocks);
  EXPECT_EQ(tap->audioBlocks.load(), taken);
}

}  // namespace
}  // namespace tw
