// Race tests for the hand-offs of the timed-action queue: the record pool shared by every
// thread, request handlers queuing while the core thread's bar pass takes the queue, and the
// engine notification ring between the engine block and the mapping pass.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "session/launch_rig.h"
#include "midimap_model/midi_control_message.h"
#include "session/layers/layer.h"
#include "session/tracks/track.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/session_test_util.h"

namespace tw {
namespace {

// Every thread allocates and frees records; no slot is ever handed to two holders at once.
TEST(TimedActionConcurrencyTest, PoolSlotsAreClaimedByOneThreadAtATime) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clashes] {
      std::vector<TimedAction*> held;
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < 24; ++k) held.push_back(new TimedAction(TimedAction::StartPlaying, t, round));
        for (TimedAction* a : held) {
          if (a->trackId != t) clashes.fetch_add(1);
        }
        for (TimedAction* a : held) delete a;
        held.clear();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(TimedAction::pool_slots_in_use(), 0);
}

// Request handlers queue while the core thread takes the queue at bar lines and a page request
// asks for the pending scene change: every queued record is taken exactly once and freed.
TEST(TimedActionConcurrencyTest, QueueingWhileTheBarPassTakesTheQueue) {
  test::SessionTestFolder folder;
  Song song;  // no tracks: every action is for a missing track and is deleted by the pass
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 3000;
  std::atomic<bool> producing{true};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&song, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        song.queue_timed_action(new TimedAction(i % 7 == 0 ? TimedAction::SceneChange : TimedAction::StopPlaying,
                                                100 + p, i % 12));
      }
    });
  }
  std::thread reader([&song, &producing] {
    int scene = -1;
    bool fromChain = false;
    while (producing.load()) {
      if (song.get_pending_scene_change(scene, fromChain)) {
        EXPECT_GE(scene, 0);
      }
    }
  });
  std::thread core([&song, &producing] {
    while (producing.load()) song.drain_timed_actions();
  });
  for (std::thread& th : producers) th.join();
  producing.store(false);
  core.join();
  reader.join();
  song.drain_timed_actions();
  EXPECT_TRUE(song.timedActions.empty());
  EXPECT_EQ(TimedAction::pool_slots_in_use(), 0);
}

// Engine pushes from two threads while the mapping pass pops: pushes plus drops account for
// every attempt and every pushed record is popped once, in per-producer order.
TEST(TimedActionConcurrencyTest, NotificationRingBetweenEngineAndMappingPass) {
  test::SessionTestFolder folder;
  Song song;
  constexpr int kProducers = 2;
  constexpr int kPerProducer = 20000;
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&song, &done, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        MidiControlMessage n;
        n.port = p;
        n.time = static_cast<uint64_t>(i);
        song.push_engine_notification(n);
      }
      done.fetch_add(1);
    });
  }
  uint64_t popped = 0;
  uint64_t last[kProducers] = {0, 0};
  bool seen[kProducers] = {false, false};
  bool ordered = true;
  MidiControlMessage out;
  auto take = [&](const MidiControlMessage& n) {
    ++popped;
    const int p = n.port;
    if (seen[p] && n.time <= last[p]) ordered = false;
    seen[p] = true;
    last[p] = n.time;
  };
  for (;;) {
    if (song.midiControlRing.tryPop(out)) {
      take(out);
      continue;
    }
    if (done.load() == kProducers) break;
  }
  for (std::thread& th : producers) th.join();
  while (song.midiControlRing.tryPop(out)) take(out);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(song.midiControlPushes.load() + song.midiControlRing.dropped(),
            static_cast<uint64_t>(kProducers) * kPerProducer);
  EXPECT_EQ(popped, song.midiControlPushes.load());
}

// The bar trigger grows a recording layer's bars on the core thread while the state publisher
// reads them on another: the reader only ever sees whole values that never go back.
TEST(TimedActionConcurrencyTest, BarTriggerGrowsBarsWhileAnotherThreadReadsThem) {
  test::LaunchRig rig(2, 1);
  Track* t = rig.track();
  t->record();
  Layer* take = test::LaunchRig::recording_layer(rig.cell());
  ASSERT_NE(take, nullptr);
  constexpr int kBars = 5000;
  std::atomic<bool> running{true};
  bool monotonic = true;
  std::thread reader([&] {
    double last = -1.0;
    uint64_t lastRevision = 0;
    while (running.load()) {
      const double bars = take->PlaybackBars.load();
      const uint64_t revision = take->get_phase_revision();
      if (bars < last || bars != static_cast<double>(static_cast<int64_t>(bars)) || revision < lastRevision) {
        monotonic = false;
      }
      last = bars;
      lastRevision = revision;
    }
  });
  for (int i = 0; i < kBars; ++i) t->bar_trigger();
  running.store(false);
  reader.join();
  EXPECT_TRUE(monotonic);
  EXPECT_DOUBLE_EQ(take->PlaybackBars.load(), static_cast<double>(kBars));
}

}  // namespace
}  // namespace tw
