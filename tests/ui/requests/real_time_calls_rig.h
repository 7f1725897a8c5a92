#pragma once
// The rig of the tests that count what the real-time threads call while the real stream plays
// (support/real_time_call_counter.h): the session-edit rig (session_edit_hold_rig.h) with its clip
// looping on two tracks, one through a built-in delay and one through a built-in filter. The
// audio callback's thread is marked from inside the callback, the core thread marks itself, and
// before a test counts anything the rig shows that a call of each kind on either thread is
// counted and named. The program that includes this rig includes support/real_time_lock_waits.h
// in one of its sources.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/loop/core_dispatch.h"
#include "engine/port_audio_api.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/forwarding_port_audio.h"
#include "support/real_time_call_counter.h"
#include "ui/requests/session_edit_hold_rig.h"

namespace tw::test {

class RealTimeCallsRig : public SessionEditHoldRig {
 protected:
  // One page request of an edit table, what says it was carried out, and the allocations the
  // core thread may still make for it: a fixed count, whatever the session's size, for a record
  // that it posts to the UI thread (the row's comment names it).
  struct Edit {
    std::string name;
    std::function<void()> request;
    std::function<bool()> done = [] { return true; };
    uint64_t coreAllocations = 0;
  };

  void SetUp() override {
    if (!std::getenv("JACK_DEFAULT_SERVER")) GTEST_SKIP() << "needs the JACK dummy server (scripts/test starts it)";
    ASSERT_TRUE(RealTimeCallCounter::Install()) << "this build's allocator has no hooks to count with";
    previousApi_ = SetPortAudioApi(&portAudio_);
    SessionEditHoldRig::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    LoadEffect(kPlayingTrack, "native:delay");
    LoadEffect(kSpareTrack, "native:filter");
    if (HasFatalFailure()) return;
    ExpectCountingLive();
  }

  void TearDown() override {
    SessionEditHoldRig::TearDown();
    if (replacedProbe_) SetCoreCommandHandlerForTesting(kProbeAlternative, previousProbe_);
    SetPortAudioApi(previousApi_);
  }

  // The second loop: the spare track plays a clip of its own in its first cell.
  void BuildSession() override {
    SessionEditHoldRig::BuildSession();
    AddClip(kSpareTrack, 0, true);
  }

  // The core thread's probe is a command whose handler the loop must not see replaced while it
  // runs: it is put in place before the core thread starts.
  void StreamStarted() override {
    previousProbe_ = SetCoreCommandHandlerForTesting(kProbeAlternative, &ExerciseOnCore);
    replacedProbe_ = true;
  }

  bool Playing() {
    std::lock_guard lock(song_->structureMutex);
    const Track* a = song_->get_track_by_id(kPlayingTrack);
    const Track* b = song_->get_track_by_id(kSpareTrack);
    return a && b && a->isPlaying.load() && b->isPlaying.load();
  }

  // No launch or stop waits for its bar. A performer's launch is no part of steady play: the
  // loops' own starts, fired before the transport started, stay queued until the first bar passes
  // even though the transport start already plays them, and the bar that takes them lets go of
  // their records on the core thread.
  bool NothingQueued() {
    std::lock_guard lock(song_->timedActionMutex);
    return song_->timedActions.empty();
  }

  // The UI thread's part for `ms`, running `meanwhile` (when given) every 50 ms or so, and what
  // the real-time threads called in that time (printed).
  std::vector<RtCallRow> CountDuring(const std::string& name, int ms, const std::function<void()>& meanwhile = {}) {
    RealTimeCallCounter::Take();
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      if (meanwhile) meanwhile();
      Idle(48);
    }
    std::vector<RtCallRow> rows = RealTimeCallCounter::Take();
    Print(name, rows);
    return rows;
  }

  static void Print(const std::string& name, const std::vector<RtCallRow>& rows) {
    std::printf("[ RT CALLS ] %s\n%s", name.c_str(), RealTimeCallCounter::Format(rows, "[ RT CALLS ]   ").c_str());
  }

  // No allocation, free or lock wait on the given threads (the core thread and the callback's).
  static void ExpectNone(const std::string& name, const std::vector<RtCallRow>& rows,
                         std::initializer_list<RtThread> threads = {RtThread::kCore, RtThread::kCallback}) {
    for (RtThread thread : threads) {
      for (RtCall call : {RtCall::kAllocation, RtCall::kFree, RtCall::kLockWait}) {
        EXPECT_EQ(RealTimeCallCounter::Total(rows, thread, call), 0u)
            << name << ": " << RtCallName(call) << "s on the " << RtThreadName(thread) << " thread\n"
            << RealTimeCallCounter::Format(rows, "  ");
      }
    }
  }

  // Runs each edit on its own while the loops play and asks that the core thread allocate no
  // more than the edit's allowance and free nothing meanwhile, and that the callback's thread
  // neither allocate nor free (until the edit is carried out and the core has published what it
  // changed).
  void RunEdits(const std::vector<Edit>& edits) {
    for (const Edit& edit : edits) {
      Idle(200);
      RealTimeCallCounter::Take();
      edit.request();
      const bool done = IdleUntil(edit.done);
      Idle(300);
      const std::vector<RtCallRow> rows = RealTimeCallCounter::Take();
      Print(edit.name, rows);
      EXPECT_TRUE(done) << edit.name << " was not carried out";
      EXPECT_EQ(RealTimeCallCounter::Total(rows, RtThread::kCore, RtCall::kAllocation), edit.coreAllocations)
          << edit.name << ": allocations on the core thread\n"
          << RealTimeCallCounter::Format(rows, "  ");
      // What an edit lets go of is freed off the core thread, and the callback never sees it.
      EXPECT_EQ(RealTimeCallCounter::Total(rows, RtThread::kCore, RtCall::kFree), 0u)
          << edit.name << ": frees on the core thread\n"
          << RealTimeCallCounter::Format(rows, "  ");
      for (RtCall call : {RtCall::kAllocation, RtCall::kFree}) {
        EXPECT_EQ(RealTimeCallCounter::Total(rows, RtThread::kCallback, call), 0u)
            << edit.name << ": " << RtCallName(call) << "s on the callback's thread\n"
            << RealTimeCallCounter::Format(rows, "  ");
      }
    }
  }

 private:
  static constexpr uint16_t kProbeAlternative = kCoreCommandAlternative<cmd::Reserved32>;

  // The real PortAudio, whose callback marks its thread as the callback's and, when asked,
  // exercises the counter there.
  class MarkingPortAudio : public ForwardingPortAudio {
   public:
    std::atomic<bool> exercise{false};
    std::atomic<bool> arrived{false};
    std::atomic<bool> exercised{false};

   protected:
    void beforeEngineCallback() override {
      RealTimeCallCounter::MarkThisThread(RtThread::kCallback);
      if (!exercise.exchange(false)) return;
      arrived.store(true);
      RealTimeCallCounter::Exercise(ProbeLock());
      exercised.store(true);
    }
  };

  static std::mutex& ProbeLock() {
    static std::mutex lock;
    return lock;
  }
  static std::atomic<bool>& CoreArrived() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static std::atomic<bool>& CoreExercised() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static CoreDispatchResult ExerciseOnCore(CoreDispatchContext&, CoreCommand&) {
    CoreArrived().store(true);
    RealTimeCallCounter::Exercise(ProbeLock());
    CoreExercised().store(true);
    return CoreDispatchResult::kDone;
  }

  void LoadEffect(int trackId, const std::string& path) {
    Send({{"type", "trackLoadPlugin"}, {"trackId", trackId}, {"slot", 0}, {"path", path}});
    ASSERT_TRUE(IdleUntil([&] {
      std::lock_guard lock(song_->structureMutex);
      Track* track = song_->get_track_by_id(trackId);
      PluginFactory* slot = track ? track->plugin_slot_holder(0) : nullptr;
      return slot && slot->hasPlugin();
    })) << path << " did not load on track " << trackId;
  }

  // Both threads allocate, free and wait once for the probe lock, which this thread holds until
  // they have asked for it; each call is counted under its thread and names the probe.
  void ExpectCountingLive() {
    ASSERT_TRUE(IdleUntil([&] { return Playing(); })) << "the loops did not start";
    ASSERT_TRUE(IdleUntil([&] { return NothingQueued(); })) << "the loops' queued starts did not pass their bar";
    RealTimeCallCounter::Take();
    CoreArrived().store(false);
    CoreExercised().store(false);
    {
      std::unique_lock hold(ProbeLock());
      portAudio_.exercise.store(true);
      CoreCommand probe{cmd::Reserved32{}};
      PostCoreCommand(probe);
      const auto until = Clock::now() + std::chrono::seconds(3);
      while ((!CoreArrived().load() || !portAudio_.arrived.load()) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Long enough for both to be waiting on the lock, short enough for the server.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(IdleUntil([&] { return CoreExercised().load() && portAudio_.exercised.load(); }))
        << "the probe did not run on the core thread and the callback's";
    const std::vector<RtCallRow> rows = RealTimeCallCounter::Take();
    ASSERT_TRUE(RealTimeCallCounter::Exercised(rows, RtThread::kCore))
        << "the core thread's calls are not counted:\n" << RealTimeCallCounter::Format(rows, "  ");
    ASSERT_TRUE(RealTimeCallCounter::Exercised(rows, RtThread::kCallback))
        << "the callback thread's calls are not counted:\n" << RealTimeCallCounter::Format(rows, "  ");
  }

  MarkingPortAudio portAudio_;
  IPortAudioApi* previousApi_ = nullptr;
  CoreCommandHandler previousProbe_ = nullptr;
  bool replacedProbe_ = false;
};

}  // namespace tw::test
