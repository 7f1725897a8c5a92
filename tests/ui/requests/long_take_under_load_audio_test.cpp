// A ten-minute take at 256 frames while a loop plays and threads of normal priority keep the core
// thread's CPUs busy (the rig of core_under_load_rig.h, with the JACK server at 256 frames too).
// The take's memory is made ready off the core thread, so the core thread only writes samples:
// the core thread and the audio callback's neither allocate, free nor wait on a lock while the
// take records (counted as real_time_call_counter.h counts), the render never finds its supply of
// empty chunks short, and, where the JACK clients run real-time, no underrun comes without the
// server itself running late around it. It prints every underrun with what the server saw around
// it. A core thread without real-time priority skips it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/session_modes.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/real_time_call_counter.h"
#include "ui/requests/core_under_load_rig.h"
#include "ui/requests/real_time_call_probe.h"

namespace tw {
namespace {

constexpr auto kTakeLength = std::chrono::minutes(10);

class LongTakeUnderLoadTest : public test::CoreUnderLoadRig {
 protected:
  static constexpr int kTakeTrack = 2;  // armed, quantize mode 0: records the take

  int BlockFrames() const override { return 256; }

  void SetUp() override {
    ASSERT_TRUE(test::RealTimeCallCounter::Install()) << "this build's allocator has no hooks to count with";
    probe_.UsePortAudio();
    test::CoreUnderLoadRig::SetUp();
  }
  void StreamStarted() override {
    test::CoreUnderLoadRig::StreamStarted();
    probe_.InstallOnCore();
  }
  void TearDown() override {
    test::CoreUnderLoadRig::TearDown();
    probe_.Uninstall();
  }

  void BuildSession() override {
    test::CoreUnderLoadRig::BuildSession();
    if (HasFatalFailure()) return;
    Track* take = AddTrack(kTakeTrack);
    ASSERT_NE(take, nullptr);
    take->quantizeMode = QuantizeMode::kImmediate;
    take->set_armed(true);
  }

  Layer* RecordingTake() { return RecordingLayer(kTakeTrack, 0); }

  test::RealTimeCallProbe probe_;
};

// What the UI thread saw every 100 ms: the underruns so far, the late cycles the JACK server
// reported so far, and how late the server itself started a cycle since the previous sample.
struct TakeSample {
  double atS = 0.0;
  uint64_t underruns = 0;
  int xruns = 0;
  double serverLateMs = 0.0;
};

TEST_F(LongTakeUnderLoadTest, ATenMinuteTakeAt256FramesUnderrunsOnlyWhereTheServerItselfRanLate) {
  ASSERT_TRUE(IdleUntil([&] { return coreThreadId_.load() != 0; })) << "the core thread did not start";
  // The core thread takes its priority as it starts running.
  if (!IdleUntil([&] { return CoreRunsRealTime(); })) GTEST_SKIP() << "the core thread got no real-time priority";
  const double blockMs = BlockFrames() * 1000.0 / rate_;
  {
    const std::vector<test::RtCallRow> probed =
        probe_.Exercise([&](const std::function<bool()>& done) { return IdleUntil(done); });
    for (test::RtThread thread : {test::RtThread::kCore, test::RtThread::kCallback}) {
      ASSERT_TRUE(test::RealTimeCallCounter::Exercised(probed, thread))
          << "the " << test::RtThreadName(thread) << " thread's calls are not counted:\n"
          << test::RealTimeCallCounter::Format(probed, "  ");
    }
  }

  std::vector<std::thread> load;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> spins{0};
  KeepCpusBusy(load, stop, spins);
  struct StopLoad {
    std::atomic<bool>& stop;
    std::vector<std::thread>& load;
    ~StopLoad() {
      stop.store(true);
      for (std::thread& t : load) t.join();
    }
  } stopLoad{stop, load};

  Idle(500);
  Send({{"type", "recordCell"}, {"trackId", kTakeTrack}, {"sceneId", "sc1"}});
  ASSERT_TRUE(IdleUntil([&] { return RecordingTake() != nullptr; })) << "the take did not start";
  Layer* take = RecordingTake();
  ASSERT_TRUE(take->is_recording_audio()) << "the take does not record through the chunk supply";
  Idle(1000);

  // Past the take's start: what the real-time threads call while it records, the underruns and
  // the server's own lateness, sampled every 100 ms.
  test::RealTimeCallCounter::Take();
  const uint64_t playedBefore = server_->streamFramePosition.load();
  const uint64_t underrunsBefore = server_->underrunCount.load();
  const int xrunsBefore = capture_.xruns();
  std::vector<TakeSample> samples;
  capture_.takeServerLateUs();
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < kTakeLength) {
    Idle(100);
    samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(),
                       server_->underrunCount.load() - underrunsBefore, capture_.xruns() - xrunsBefore,
                       capture_.takeServerLateUs() / 1000.0});
  }
  const std::vector<test::RtCallRow> rows = test::RealTimeCallCounter::Take();
  const bool stillRecording = RecordingTake() == take && take->is_recording_audio();
  const int32_t dropped = take->filledDropCount.load();
  const uint64_t played = server_->streamFramePosition.load() - playedBefore;
  stop.store(true);
  Send({{"type", "stopTrack"}, {"trackId", kTakeTrack}});
  const bool ended = IdleUntil([&] { return RecordingTake() == nullptr; });
  int64_t takeFrames = 0;
  {
    std::lock_guard lock(song_->structureMutex);
    takeFrames = take->clip ? take->clip->frames : 0;
  }
  const std::string log = log_->Finish();

  // An underrun is explained when the server itself started a cycle at least a block late within
  // 300 ms of it: a machine that stalls holds up both. The underruns are judged only while the
  // callback's thread runs real-time (a real-time server): under a server that is not, the JACK
  // clients' threads have normal priority and wait for a CPU behind the load like any other, so
  // their lateness is the machine's and the underruns are only printed.
  const bool callbackRealTime = probe_.CallbackRealTime();
  int underruns = 0;
  int unexplained = 0;
  std::printf("[ LONG TAKE] %d Hz, %d-frame blocks (%.2f ms), %.0f s recorded, take %lld frames, callback thread %s\n",
              rate_, BlockFrames(), blockMs, samples.empty() ? 0.0 : samples.back().atS,
              static_cast<long long>(takeFrames), callbackRealTime ? "real-time" : "of normal priority");
  for (size_t k = 0; k < samples.size(); ++k) {
    const uint64_t before = k == 0 ? 0 : samples[k - 1].underruns;
    if (samples[k].underruns == before) continue;
    double serverLateMs = 0.0;
    const size_t from = k >= 3 ? k - 3 : 0;
    const size_t to = std::min(samples.size() - 1, k + 3);
    for (size_t j = from; j <= to; ++j) serverLateMs = std::max(serverLateMs, samples[j].serverLateMs);
    const int lateCycles = samples[to].xruns - (from == 0 ? 0 : samples[from - 1].xruns);
    const bool explained = serverLateMs >= blockMs;
    const int count = static_cast<int>(samples[k].underruns - before);
    underruns += count;
    if (!explained) unexplained += count;
    std::printf("[ LONG TAKE] %d underrun(s) at %.1f s; the server itself up to %.1f ms late, %d late cycles "
                "around it%s\n",
                count, samples[k].atS, serverLateMs, lateCycles, explained ? "  (explained)" : "");
  }
  std::printf("[ LONG TAKE] underruns %d (%d unexplained%s), late cycles %d, busy-loop rounds %llu\n"
              "[ LONG TAKE] the real-time threads while the take recorded:\n%s",
              underruns, unexplained, callbackRealTime ? "" : "; not judged: the JACK clients are not real-time",
              samples.empty() ? 0 : samples.back().xruns,
              static_cast<unsigned long long>(spins.load()),
              test::RealTimeCallCounter::Format(rows, "[ LONG TAKE]   ").c_str());

  EXPECT_TRUE(stillRecording) << "the take stopped on its own";
  EXPECT_TRUE(ended) << "the take did not end";
  if (callbackRealTime) EXPECT_EQ(unexplained, 0) << "underruns the server's own lateness does not explain";
  EXPECT_EQ(dropped, 0) << "full chunks were lost";
  EXPECT_EQ(log.find("[REC][RT] preallocated recording capacity exhausted"), std::string::npos)
      << "the render found its supply of empty chunks short";
  // With no underrun the take holds what the stream played while it was watched (less the few
  // blocks the core may be behind the callback's count); an underrun's recovery drops input.
  if (underruns == 0) EXPECT_GE(takeFrames, static_cast<int64_t>(played) - 8 * BlockFrames());
  for (test::RtThread thread : {test::RtThread::kCore, test::RtThread::kCallback}) {
    for (test::RtCall call : {test::RtCall::kAllocation, test::RtCall::kFree, test::RtCall::kLockWait}) {
      EXPECT_EQ(test::RealTimeCallCounter::Total(rows, thread, call), 0u)
          << test::RtCallName(call) << "s on the " << test::RtThreadName(thread) << " thread while the take recorded";
    }
  }
}

}  // namespace
}  // namespace tw
