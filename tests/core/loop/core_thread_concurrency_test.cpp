#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bus/ui_buses.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_thread.h"
#include "core/commands/pdc_route_snapshot.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "queue/wake_word.h"
#include "support/core_loop_rig.h"

namespace tw {
namespace {

using test::CoreLoopRig;

// The UI event pump takes routing snapshots while the core thread fills them: every snapshot the
// pump copies is one whole fill, and the generations it sees never go back.
TEST(CoreThreadRace, RoutingSnapshotHandOffNeverSharesARecordBeingWritten) {
  CoreLoopRig rig(3, 1);
  CoreThread& core = rig.core();
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::atomic<int> torn{0};
  std::thread pump([&] {
    PdcRouteSnapshot out;
    uint64_t last = 0;
    while (!done.load()) {
      if (!core.takePdcRouteSnapshot(out)) continue;
      taken.fetch_add(1);
      // The core writes the generation into the header and, as the source id, into entry 0.
      if (out.projectSessionGeneration < last || out.trackCount != 3 ||
          static_cast<uint64_t>(out.tracks[0].internalInputSourceTrackId) != out.projectSessionGeneration) {
        torn.fetch_add(1);
      }
      last = out.projectSessionGeneration;
    }
  });
  PdcRouteSnapshot first;
  core.takePdcRouteSnapshot(first);  // the pump's first request
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int generation = 1; taken.load() < 500 && std::chrono::steady_clock::now() < deadline; ++generation) {
    rig.song().projectSessionGeneration.store(static_cast<uint64_t>(generation));
    rig.song().tracks[0]->internalInputSourceTrackId = generation;
    core.fillPdcRouteSnapshot_();
  }
  done.store(true);
  pump.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

// A save on the UI thread parks the running loop and lets it go again, many times over, while
// the loop runs its passes.
TEST(CoreThreadRace, SuspendHandshakeParksAndReleasesARunningLoop) {
  CoreLoopRig rig(2, 1);
  // As at start-up, the audio library is up before the core thread runs: its first start (which
  // may try to reach a sound server) would otherwise fall in the loop's first pass and can
  // outlast a park's wait.
  rig.audio().ensurePortAudioInitialized();
  CoreThread core(&rig.song(), &rig.audio(), nullptr, SystemCoreClock());
  ASSERT_TRUE(core.resumePreservingDeferredState());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(core.waitForSuspended());
    EXPECT_TRUE(core.suspendAcknowledged.load());
    core.clearSuspendRequest();
  }
  core.stop();
  EXPECT_FALSE(core.isRunning());
}

// The steady clock, except that a sleep that can be woken lasts until it is woken (or for half a
// minute): a loop on it stays asleep whatever its deadline, unless something wakes it.
class WokenOnlyClock final : public CoreClock {
 public:
  int64_t nowNs() override { return SystemCoreClock().nowNs(); }
  void sleepForNs(int64_t ns) override { SystemCoreClock().sleepForNs(ns); }
  void yieldNow() override { SystemCoreClock().yieldNow(); }
  void sleepUntilNs(int64_t deadlineNs, WakeWord* wake, uint32_t seen) override {
    if (wake == nullptr) {
      SystemCoreClock().sleepUntilNs(deadlineNs, nullptr, 0);
      return;
    }
    asleep.store(true);
    wake->sleepUntil(seen, nowNs() + 30'000'000'000);
    asleep.store(false);
  }
  std::atomic<bool> asleep{false};
};

// With the engine stopped and nothing to do the loop sleeps; a command posted meanwhile and a
// save's park request each end that sleep instead of waiting for its deadline.
TEST(CoreThreadRace, ASleepingIdleLoopWakesForACommandAndForAPark) {
  CoreLoopRig rig(2, 1);
  WokenOnlyClock clock;
  CoreThread core(&rig.song(), &rig.audio(), nullptr, clock);
  ASSERT_TRUE(core.resumePreservingDeferredState());
  auto waitFor = [](auto condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  };
  // Each change is seen only after the sleep it had to end, so the loop is asleep again when the
  // next wait returns.
  for (bool mute : {true, false}) {
    ASSERT_TRUE(waitFor([&] { return clock.asleep.load(); })) << "the idle loop never slept";
    CoreCommand command = mute ? CoreCommand(cmd::TrackMute{0}) : CoreCommand(cmd::TrackUnmute{0});
    ASSERT_TRUE(TryPostCoreCommand(command));
    EXPECT_TRUE(waitFor([&] { return rig.song().tracks[0]->muted.load() == mute; }));
  }
  ASSERT_TRUE(waitFor([&] { return clock.asleep.load(); }));
  EXPECT_TRUE(core.waitForSuspended());
  core.clearSuspendRequest();
  core.stop();
  EXPECT_FALSE(core.isRunning());
}

}  // namespace
}  // namespace tw
