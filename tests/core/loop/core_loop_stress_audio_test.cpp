// The core loop under a steady stream of commands while it renders a full song: the real
// CoreThread paces and renders 32 playing tracks on the real AudioServer over JACK's dummy
// backend, two threads post value edits, refresh requests and undo gesture pairs, and an event
// pump drains what the core publishes, as the UI thread does. Counts only: every command posted
// is dispatched or replaced by a later edit of the same value, nothing is dropped, and the
// device never runs dry through the core's doing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_dispatch.h"
#include "core/loop/core_thread.h"
#include "core/loop/render_pacer.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/jack_system_device.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

constexpr int kStressBlock = 512;
constexpr int kTracks = 32;
constexpr int kPosters = 2;
// Each poster sends a burst every 20 ms for 10 s: 500 commands a second each, bunched as a
// dragged control sends them, so that some edits meet a later edit of the same value in a batch.
constexpr int kBursts = 500;
constexpr int kBurstSize = 10;
constexpr int kGestureEvery = 5;  // every fifth burst is wrapped in an undo gesture
constexpr auto kBurstInterval = std::chrono::milliseconds(20);

// What the posters send, with the handler that counts it on the core thread.
constexpr std::array<uint16_t, 7> kCounted = {
    kCoreCommandAlternative<cmd::TrackSetVolume>,   kCoreCommandAlternative<cmd::TrackSetPan>,
    kCoreCommandAlternative<cmd::TrackSetFxSend>,   kCoreCommandAlternative<cmd::RequestTrackState>,
    kCoreCommandAlternative<cmd::RequestCellLayers>, kCoreCommandAlternative<cmd::UndoGestureBegin>,
    kCoreCommandAlternative<cmd::UndoGestureEnd>,
};

std::array<CoreCommandHandler, kCoreCommandAlternativeCount> gReplaced{};
std::atomic<uint64_t> gDispatched{0};

// Counts the command, then lets the handler it replaced do the real work.
CoreDispatchResult CountingHandler(CoreDispatchContext& ctx, CoreCommand& command) {
  gDispatched.fetch_add(1, std::memory_order_relaxed);
  const CoreCommandHandler replaced = gReplaced[command.alternative()];
  return replaced ? replaced(ctx, command) : CoreDispatchResult::kDone;
}

// The k-th command of a poster's burst: value edits on one track (three volume edits in a row,
// which the loop may merge), refresh requests, which end a run of mergeable edits, and pan and
// send edits.
CoreCommand BurstCommand(int poster, int burst, int k) {
  const int32_t track = (burst * 7 + poster * 13) % kTracks;
  const float value = static_cast<float>((burst + k) % 100) / 100.0f;
  switch (k) {
    case 3:
      return CoreCommand(cmd::RequestTrackState{track});
    case 6:
      return CoreCommand(cmd::RequestCellLayers{track, 0});
    case 4:
    case 9:
      return CoreCommand(cmd::TrackSetPan{track, value * 2.0f - 1.0f, 1});
    case 7:
      return CoreCommand(cmd::TrackSetFxSend{track, burst % 2, value, 1});
    default:
      return CoreCommand(cmd::TrackSetVolume{track, value, 1});
  }
}

// How long the calling thread has waited, runnable, for a CPU since it started (the second
// field of the kernel's per-thread scheduler statistics); 0 where the kernel does not tell, so
// that every underrun then counts against the core.
int64_t ThreadRunDelayNs() {
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  if (length <= 0) return 0;
  text[length] = '\0';
  unsigned long long onCpu = 0;
  unsigned long long waiting = 0;
  if (std::sscanf(text, "%llu %llu", &onCpu, &waiting) != 2) return 0;
  return static_cast<int64_t>(waiting);
}

// The system clock, adding up how long the machine kept the core thread from running when it
// wanted to: the time it waited, runnable, for a CPU, and the time its paced sleeps ended past
// the instant they asked for beyond that wait (a timer or a wake delivered late).
class HeldOffClock final : public CoreClock {
 public:
  int64_t nowNs() override { return system_.nowNs(); }
  void sleepForNs(int64_t ns) override { system_.sleepForNs(ns); }
  void yieldNow() override { system_.yieldNow(); }
  void sleepUntilNs(int64_t deadlineNs, WakeWord* wake, uint32_t seen) override {
    const int64_t waitedBefore = ThreadRunDelayNs();
    system_.sleepUntilNs(deadlineNs, wake, seen);
    const int64_t late = system_.nowNs() - deadlineNs;
    const int64_t waited = ThreadRunDelayNs() - waitedBefore;
    if (late > waited) lateWakeNs_.fetch_add(late - waited, std::memory_order_relaxed);
  }
  // The calling thread's total; call it on the core thread.
  int64_t heldOffNs() const { return ThreadRunDelayNs() + lateWakeNs_.load(std::memory_order_relaxed); }

 private:
  CoreClock& system_ = SystemCoreClock();
  std::atomic<int64_t> lateWakeNs_{0};
};

// The underruns of the measured stretch, each told apart by what happened between the block the
// core rendered before it and the one after. The time the machine kept the core off the CPU and
// the time the server's callbacks ran ahead of real time (a burst after it was late itself) are
// both taken from the lead; when together they took all of its play time but one block, the
// core was left less than the one block period in which a real-time renderer must deliver a
// block. Every other underrun is the core's: late against its own deadline while it had the
// CPU. On a loaded machine JACK's dummy server and the core, real-time priority or not, are both
// held off now and then for up to some hundred milliseconds.
struct UnderrunTally {
  enum Phase : int { kBefore, kOpenAsked, kOpen, kCloseAsked, kClosed };
  HeldOffClock* clock = nullptr;
  int64_t lostLimitNs = 0;  // the play time of the lead less one block
  int64_t periodNs = 0;
  std::atomic<int> phase{kBefore};
  // Core thread only.
  uint64_t lastUnderruns = 0;
  uint64_t lastReadIndex = 0;
  int64_t lastHeldOffNs = 0;
  int64_t lastNs = 0;
  // Written by the core thread while open; read once closed.
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> coreUnderruns{0};
  std::atomic<uint64_t> heldOffUnderruns{0};  // the hold alone took the lead
  std::atomic<uint64_t> burstUnderruns{0};    // the callbacks running ahead took the rest
  std::atomic<int64_t> longestHoldNs{0};

  void reset(HeldOffClock* heldOffClock, uint64_t lead, int64_t blockNs) {
    clock = heldOffClock;
    periodNs = blockNs;
    lostLimitNs = static_cast<int64_t>(lead - 1) * blockNs;
    phase.store(kBefore);
    lastUnderruns = lastReadIndex = 0;
    lastHeldOffNs = lastNs = 0;
    blocks.store(0);
    coreUnderruns.store(0);
    heldOffUnderruns.store(0);
    burstUnderruns.store(0);
    longestHoldNs.store(0);
  }
};
UnderrunTally gTally;

// The core's block renderer while the tally runs: renders, then files the underruns since the
// block before.
void TalliedRender(AudioServer& server) {
  server.updateBuffers();
  UnderrunTally& t = gTally;
  const uint64_t underruns = server.underrunCount.load();
  const uint64_t readIndex = server.outputReadIndex.load();
  const int64_t heldOff = t.clock->heldOffNs();
  const int64_t now = t.clock->nowNs();
  const int phase = t.phase.load();
  if (phase == UnderrunTally::kOpen || phase == UnderrunTally::kCloseAsked) {
    t.blocks.fetch_add(1, std::memory_order_relaxed);
    const uint64_t missed = underruns - t.lastUnderruns;
    const int64_t hold = heldOff - t.lastHeldOffNs;
    t.longestHoldNs.store(std::max(t.longestHoldNs.load(std::memory_order_relaxed), hold), std::memory_order_relaxed);
    // How far the callbacks ran ahead of real time since the block before: one block may be
    // taken at once, then one a period.
    const int64_t taken = static_cast<int64_t>(readIndex - t.lastReadIndex);
    const int64_t aheadNs = std::max<int64_t>(0, (taken - 1) * t.periodNs - (now - t.lastNs));
    std::atomic<uint64_t>& filed = hold >= t.lostLimitNs           ? t.heldOffUnderruns
                                   : hold + aheadNs >= t.lostLimitNs ? t.burstUnderruns
                                                                     : t.coreUnderruns;
    filed.fetch_add(missed, std::memory_order_relaxed);
    if (phase == UnderrunTally::kCloseAsked) t.phase.store(UnderrunTally::kClosed);
  } else if (phase == UnderrunTally::kOpenAsked) {
    t.phase.store(UnderrunTally::kOpen);
  }
  t.lastUnderruns = underruns;
  t.lastReadIndex = readIndex;
  t.lastHeldOffNs = heldOff;
  t.lastNs = now;
}

// Asks the tally to move on at the core's next block (open or close) and waits until it has,
// while the core runs and at most 10 s.
bool StepTally(CoreThread& core, UnderrunTally::Phase asked, UnderrunTally::Phase reached) {
  gTally.phase.store(asked);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gTally.phase.load() != reached && core.isRunning() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return gTally.phase.load() == reached;
}

class CoreLoopStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("JACK_DEFAULT_SERVER")) {
      GTEST_SKIP() << "needs the JACK dummy server (scripts/test starts it)";
    }
    ClearRuntimeContext();
    ResetPreferencesForTesting();
    CreateUiBuses();
    test::ResetAudioStreamStateForTest();
    server_ = AudioServer::instance();
    test::SelectJackSystemDevice(*server_, kStressBlock);
    if (HasFatalFailure()) return;
    rate_ = static_cast<int>(server_->getSampleRate());

    song_ = std::make_shared<Song>();
    song_->audioCfg_ = server_;
    song_->metro->set_bpm(120.0f, 1.0f);
    song_->metro->set_is_muted(true);
    song_->masterClipId = 1000;
    for (int id = 0; id < kTracks; ++id) AddPlayingTrack(id);
    if (HasFatalFailure()) return;
    server_->setSong(song_);

    for (uint16_t alternative : kCounted) {
      gReplaced[alternative] = SetCoreCommandHandlerForTesting(alternative, &CountingHandler);
    }
    gDispatched.store(0);

    ASSERT_EQ(server_->start_audio(0), paNoError);
    ASSERT_TRUE(AudioServer::isStreamActive());
    started_ = true;
    song_->transportRunning.store(true);
    song_->fire_pending_tracks(false);
  }

  void TearDown() override {
    if (core_) core_->stop();
    core_.reset();
    for (uint16_t alternative : kCounted) {
      if (gReplaced[alternative]) SetCoreCommandHandlerForTesting(alternative, gReplaced[alternative]);
      gReplaced[alternative] = nullptr;
    }
    if (started_) {
      test::CloseJackSystemDevice(*server_);
    }
    if (server_) server_->setSong(nullptr);
    test::ResetAudioStreamStateForTest();
    song_.reset();
    DestroyUiBuses();
    ResetPreferencesForTesting();
    ClearRuntimeContext();
  }

  // A track whose first cell holds a quiet looping clip, fired so that it plays from the start.
  void AddPlayingTrack(int id) {
    Track* track = song_->add_track(id, 0, QuantizeMode::kOneBar, true);
    ASSERT_NE(track, nullptr);
    track->resetInputBuffer();
    track->resizeBuffers(2, kStressBlock);
    track->set_monitor_style(MonitorStyle::kOff);
    const int clipFrames = rate_ / 2;  // a beat at 120 BPM
    std::vector<float> samples(static_cast<size_t>(clipFrames) * 2, 0.001f);
    AudioClip* clip = song_->create_AudioClip(std::move(samples), 2, clipFrames, rate_, 1);
    ASSERT_NE(clip, nullptr);
    Layer* layer = track->scenes[0]->add_layer_from_pool(clip->id);
    ASSERT_NE(layer, nullptr);
    layer->playing = false;
    track->fire(false);
  }

  AudioServer* server_ = nullptr;
  int rate_ = 0;  // the device's, which is the server's
  std::shared_ptr<Song> song_;
  HeldOffClock clock_;  // outlives the core thread, which sleeps on it
  std::unique_ptr<CoreThread> core_;
  test::ScopedTempDir dir_;
  test::ScopedEnv appData_{"LOCALAPPDATA", (dir_.path() / "appdata").string()};
  bool started_ = false;
};

TEST_F(CoreLoopStressTest, EveryCommandOfTwoPostersIsDispatchedOrReplacedWhileThirtyTwoTracksPlayWithoutUnderruns) {
  LeadInputs quiet;
  quiet.framesPerBuffer = kStressBlock;
  quiet.playing = true;
  const uint64_t lead = ComputeTargetLead(quiet);
  ASSERT_GE(lead, 2u) << "the tally leaves the core one block of the lead";
  gTally.reset(&clock_, lead, static_cast<int64_t>(kStressBlock) * 1'000'000'000 / rate_);
  core_ = std::make_unique<CoreThread>(song_.get(), server_, nullptr, clock_);
  core_->renderPacer_.setBlockRendererForTesting(&TalliedRender);
  ASSERT_TRUE(core_->resumePreservingDeferredState());

  // The UI thread's part: the events the core publishes are taken as they come.
  std::atomic<bool> pumping{true};
  std::atomic<uint64_t> events{0};
  std::thread pump([&] {
    while (pumping.load()) {
      UiEventBusRef bus = AcquireUiEventBus();
      UiEvent event;
      bool took = false;
      while (bus && bus->tryPop(event)) {
        ReleaseUiEvent(event);
        events.fetch_add(1, std::memory_order_relaxed);
        took = true;
      }
      if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // Underruns are counted once the loop has filled its lead: before that the device plays a
  // stream the core has not started feeding.
  const uint64_t firstBlock = server_->outputWriteIndex.load();
  while (server_->outputWriteIndex.load() < firstBlock + 16 && core_->isRunning()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(core_->isRunning());
  ASSERT_TRUE(StepTally(*core_, UnderrunTally::kOpenAsked, UnderrunTally::kOpen)) << "the core renders no blocks";

  std::atomic<uint64_t> posted{0};
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      auto post = [&](CoreCommand command) {
        if (TryPostCoreCommand(command)) {
          posted.fetch_add(1, std::memory_order_relaxed);
        } else {
          ReleaseCoreCommand(command);
          refused.fetch_add(1, std::memory_order_relaxed);
        }
      };
      auto next = std::chrono::steady_clock::now();
      for (int burst = 0; burst < kBursts; ++burst) {
        const uint64_t gesture = static_cast<uint64_t>(p) << 32 | static_cast<uint64_t>(burst);
        const bool inGesture = burst % kGestureEvery == 0;
        if (inGesture) post(CoreCommand(cmd::UndoGestureBegin{gesture}));
        for (int k = 0; k < kBurstSize; ++k) post(BurstCommand(p, burst, k));
        if (inGesture) post(CoreCommand(cmd::UndoGestureEnd{gesture}));
        next += kBurstInterval;
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (std::thread& t : posters) t.join();

  // The loop takes what is still queued within a few passes; the bound only keeps a lost
  // command from hanging the test, the counts below say what went wrong.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (core_->isRunning() && gDispatched.load() + core_->coalescedCommandCount.load() < posted.load() &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool closed = StepTally(*core_, UnderrunTally::kCloseAsked, UnderrunTally::kClosed);
  EXPECT_TRUE(core_->isRunning());
  size_t tracksPlaying = 0;
  for (int id = 0; id < kTracks; ++id) {
    const Track* track = song_->get_track_by_id(id);
    tracksPlaying += (track && track->isPlaying.load()) ? 1 : 0;
  }
  core_->stop();
  pumping.store(false);
  pump.join();

  EXPECT_EQ(refused.load(), 0u);
  EXPECT_EQ(CoreCommandQueueDroppedCount(), 0u);
  EXPECT_EQ(GetUiBusDropCounters(), 0u);
  EXPECT_EQ(gDispatched.load() + core_->coalescedCommandCount.load(), posted.load())
      << "dispatched " << gDispatched.load() << ", replaced " << core_->coalescedCommandCount.load();
  EXPECT_GT(core_->coalescedCommandCount.load(), 0u) << "no burst was merged: the merge path went untested";
  EXPECT_GT(events.load(), 0u);
  EXPECT_EQ(tracksPlaying, static_cast<size_t>(kTracks));
  ASSERT_TRUE(closed) << "the core stopped rendering";
  const uint64_t heldOff = gTally.heldOffUnderruns.load();
  const uint64_t burst = gTally.burstUnderruns.load();
  EXPECT_GT(gTally.blocks.load(), 0u);
  EXPECT_EQ(gTally.coreUnderruns.load(), 0u)
      << "underruns with the core on the CPU; besides, " << heldOff << " while the machine held the core off and "
      << burst << " more with the callbacks running ahead of real time; longest hold between two blocks "
      << gTally.longestHoldNs.load() / 1000 << " us";
  if (heldOff + burst > 0) {
    std::cout << "[ NOTE     ] " << heldOff << " underruns while the machine held the core off the CPU, " << burst
              << " more with the callbacks running ahead of real time (longest hold between two blocks "
              << gTally.longestHoldNs.load() / 1000 << " us): not the core's doing\n";
  }
}

}  // namespace
}  // namespace tw
