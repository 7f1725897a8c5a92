#pragma once
// The rig of the tests that count what the real-time threads call while the real stream plays
// (support/real_time_call_counter.h): the session-edit rig (session_edit_hold_rig.h) with its clip
// looping on two tracks, one through a built-in delay and one through a built-in filter, at the
// rig's size or grown to more tracks (empty, as the spare one is) and scenes. Before a
// test counts anything the rig shows that a call of each kind on the core thread and the audio
// callback's is counted and named (real_time_call_probe.h). The program that includes this rig
// includes support/real_time_lock_waits.h and support/real_time_file_calls.h in one of its
// sources.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "bus/ui_event.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/real_time_call_counter.h"
#include "ui/publish/session_refresh.h"
#include "ui/requests/real_time_call_probe.h"
#include "ui/requests/session_edit_hold_rig.h"

namespace tw::test {

// The size of the rig's session: its own three tracks and four scenes, or more.
struct SessionSize {
  int tracks = 3;
  int scenes = 4;
};

class RealTimeCallsRig : public SessionEditHoldRig {
 protected:
  // The session's size, set before SetUp.
  virtual SessionSize Size() const { return {}; }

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
    probe_.UsePortAudio();
    SessionEditHoldRig::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    LoadEffect(kPlayingTrack, "native:delay");
    LoadEffect(kSpareTrack, "native:filter");
    if (HasFatalFailure()) return;
    ExpectCountingLive();
    if (HasFatalFailure()) return;
    // The page has had its session once, as a page that loaded has: the states its first refresh
    // asks of the core are the page's start, not the first edit's.
    Send({{"type", "getSession"}});
    ASSERT_TRUE(IdleUntil([] {
      MasterStateChanged master;
      PflStateChanged pfl;
      return !IsSessionRefreshInFlight() && TryGetCachedMasterState(master) && TryGetCachedPflState(pfl);
    })) << "the page's first session refresh did not end with the master and PFL states";
  }

  void TearDown() override {
    SessionEditHoldRig::TearDown();
    probe_.Uninstall();
  }

  // The second loop: the spare track plays a clip of its own in its first cell. The rows and the
  // further tracks of a larger size are made first and empty.
  void BuildSession() override {
    const SessionSize size = Size();
    song_->set_scene_count(size.scenes);
    SessionEditHoldRig::BuildSession();
    AddClip(kSpareTrack, 0, true);
    for (int id = kSpareTrack + 1; id < size.tracks && !HasFailure(); ++id) AddTrack(id);
  }

  void StreamStarted() override { probe_.InstallOnCore(); }

  bool Playing() {
    std::lock_guard lock(song_->structureMutex);
    const Track* a = song_->get_track_by_id(kPlayingTrack);
    const Track* b = song_->get_track_by_id(kSpareTrack);
    return a && b && a->isPlaying.load() && b->isPlaying.load();
  }

  int LastTrackId() {
    std::lock_guard lock(song_->structureMutex);
    return song_->tracks.back()->id;
  }

  // No launch or stop waits for its bar. The loops' own starts, fired before the transport
  // started, are carried out by the transport start and leave the queue with it.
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

  // No call of any counted kind (allocation, free, lock wait, plain lock, file call) on the given
  // threads (the core thread and the callback's).
  static void ExpectNone(const std::string& name, const std::vector<RtCallRow>& rows,
                         std::initializer_list<RtThread> threads = {RtThread::kCore, RtThread::kCallback}) {
    for (RtThread thread : threads) {
      for (RtCall call : kAllRtCalls) {
        EXPECT_EQ(RealTimeCallCounter::Total(rows, thread, call), 0u)
            << name << ": " << RtCallName(call) << "s on the " << RtThreadName(thread) << " thread\n"
            << RealTimeCallCounter::Format(rows, "  ");
      }
    }
  }

  // Runs each edit on its own while the loops play and asks that the core thread make exactly
  // the edit's allowance of allocations and neither free, lock a plain mutex nor call the file
  // system meanwhile, and that the callback's thread neither allocate nor free (until the edit is
  // carried out and the core has published what it changed).
  void RunEdits(const std::vector<Edit>& edits) {
    for (const Edit& edit : edits) {
      Idle(200);
      RealTimeCallCounter::Take();
      edit.request();
      // Counted until the page's refresh the edit started has gone out, slice by slice in a large
      // set: what it asks of the core is the edit's, whatever the size.
      const bool done = IdleUntil(edit.done) && IdleUntil([] { return !IsSessionRefreshInFlight(); });
      Idle(300);
      const std::vector<RtCallRow> rows = RealTimeCallCounter::Take();
      Print(edit.name, rows);
      const auto core = [&](RtCall call) {
        return static_cast<unsigned long long>(RealTimeCallCounter::Total(rows, RtThread::kCore, call));
      };
      std::printf("[ RT EDIT  ] %-40s core: %llu allocations (allowance %llu), %llu frees, %llu plain locks, %llu "
                  "file calls\n",
                  edit.name.c_str(), core(RtCall::kAllocation), static_cast<unsigned long long>(edit.coreAllocations),
                  core(RtCall::kFree), core(RtCall::kPlainLock), core(RtCall::kFileCall));
      EXPECT_TRUE(done) << edit.name << " was not carried out";
      EXPECT_EQ(RealTimeCallCounter::Total(rows, RtThread::kCore, RtCall::kAllocation), edit.coreAllocations)
          << edit.name << ": allocations on the core thread\n"
          << RealTimeCallCounter::Format(rows, "  ");
      // What an edit lets go of is freed off the core thread, and the callback never sees it;
      // what it needs of the files is done before or after the core's part.
      for (RtCall call : {RtCall::kFree, RtCall::kPlainLock, RtCall::kFileCall}) {
        EXPECT_EQ(RealTimeCallCounter::Total(rows, RtThread::kCore, call), 0u)
            << edit.name << ": " << RtCallName(call) << "s on the core thread\n"
            << RealTimeCallCounter::Format(rows, "  ");
      }
      for (RtCall call : {RtCall::kAllocation, RtCall::kFree}) {
        EXPECT_EQ(RealTimeCallCounter::Total(rows, RtThread::kCallback, call), 0u)
            << edit.name << ": " << RtCallName(call) << "s on the callback's thread\n"
            << RealTimeCallCounter::Format(rows, "  ");
      }
    }
  }

 private:
  // Both threads allocate, free, wait once for the probe lock (a plain one), which this thread
  // holds until they have asked for it, and call the file system once; each call is counted
  // under its thread and names the probe.
  void ExpectCountingLive() {
    ASSERT_TRUE(IdleUntil([&] { return Playing(); })) << "the loops did not start";
    ASSERT_TRUE(IdleUntil([&] { return NothingQueued(); }))
        << "the loops' starts are still queued after the transport started them";
    const std::vector<RtCallRow> rows =
        probe_.Exercise([&](const std::function<bool()>& done) { return IdleUntil(done); });
    ASSERT_TRUE(RealTimeCallCounter::Exercised(rows, RtThread::kCore))
        << "the core thread's calls are not counted:\n" << RealTimeCallCounter::Format(rows, "  ");
    ASSERT_TRUE(RealTimeCallCounter::Exercised(rows, RtThread::kCallback))
        << "the callback thread's calls are not counted:\n" << RealTimeCallCounter::Format(rows, "  ");
  }

  RealTimeCallProbe probe_;
};

}  // namespace tw::test
