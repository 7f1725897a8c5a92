// A ten-minute take at 256 frames while a loop plays and threads of normal priority keep the core
// thread's CPUs busy (the rig of core_under_load_rig.h, with the JACK server at 256 frames too).
// The take's memory is made ready off the core thread, so the core thread only copies samples:
// the core thread and the audio callback's neither allocate, free nor wait on a lock while the
// take records (counted as real_time_call_counter.h counts), the take's worker, of normal
// priority, drains its capture ring before the render finds it full, and, where the JACK clients run real-time, no underrun comes without the
// server itself running late around it, or without the machine keeping the core thread from a
// CPU around it (a virtual CPU the host paused, the real-time threads above the core). It prints
// every underrun with what the server, the machine and the core thread saw around it. A core
// thread without real-time priority skips it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

using test::MonotonicNs;

// Threads at the highest real-time priority, one on each of the core thread's CPUs, waking every
// millisecond. Nothing of this process or of the load can keep them from their CPUs, so how late
// one wakes is how long the machine itself kept that CPU from every thread: a virtual CPU the
// host paused, a throttle of all real-time threads, the kernel's own work. The first also reads,
// every millisecond, how long the core thread has waited for a CPU while it could run (the
// kernel adds each wait as it ends, so a step between two readings is a wait that ended), and
// the engine's underrun count: for each underrun it keeps the longest stall and the longest wait
// that overlapped `window` on either side of it. A stall is known only once it ends, so each
// underrun is judged a second after it.
class MachineWatch {
 public:
  struct Underrun {
    int64_t atNs = 0;  // CLOCK_MONOTONIC
    uint64_t count = 0;
    uint64_t total = 0;  // the engine's count with these
    double stallMs = 0.0;
    double coreWaitMs = 0.0;
  };

  MachineWatch(const std::vector<int>& cpus, pid_t core, const std::atomic<uint64_t>& underruns, int64_t windowNs)
      : core_(core), underruns_(underruns), windowNs_(windowNs) {
    events_.reserve(kMaxEvents);
    pending_.reserve(kMaxEvents);
    const size_t n = std::min(cpus.size(), stalls_.size());
    for (size_t k = 0; k < n; ++k) threads_.emplace_back([this, cpu = cpus[k], k] { watch(cpu, k); });
  }
  ~MachineWatch() { stop(); }
  MachineWatch(const MachineWatch&) = delete;
  MachineWatch& operator=(const MachineWatch&) = delete;

  // Whether every watching thread got its priority (each tries as it starts).
  bool realTime() const { return realTime_.load() == static_cast<int>(threads_.size()); }
  // Ends the watch; the underruns seen are read after it.
  void stop() {
    stop_.store(true);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  const std::vector<Underrun>& underruns() const { return events_; }

 private:
  static constexpr int64_t kPeriodNs = 1'000'000;
  static constexpr int64_t kNoticedNs = 250'000;  // shorter stalls and waits are not kept
  static constexpr size_t kMaxEvents = 16384;
  static constexpr int64_t kSettleNs = 1'000'000'000;

  // The latest stalls (or waits) of one source: when each ended and how long it lasted. Written
  // by one watching thread, read by the first.
  struct Spans {
    static constexpr size_t kSize = 4096;
    std::array<std::atomic<int64_t>, kSize> ends{};
    std::array<std::atomic<int64_t>, kSize> lengths{};
    std::atomic<uint64_t> written{0};

    void note(int64_t end, int64_t length) {
      if (length < kNoticedNs) return;
      const uint64_t n = written.load(std::memory_order_relaxed);
      lengths[n % kSize].store(length, std::memory_order_relaxed);
      ends[n % kSize].store(end, std::memory_order_relaxed);
      written.store(n + 1, std::memory_order_release);
    }
    // The longest of them that overlapped [from, to], or 0.
    int64_t longestWithin(int64_t from, int64_t to) const {
      const uint64_t n = std::min<uint64_t>(written.load(std::memory_order_acquire), kSize);
      int64_t longest = 0;
      for (uint64_t k = 0; k < n; ++k) {
        const int64_t end = ends[k].load(std::memory_order_relaxed);
        const int64_t length = lengths[k].load(std::memory_order_relaxed);
        if (end >= from && end - length <= to) longest = std::max(longest, length);
      }
      return longest;
    }
  };

  // The core thread's summed wait for a CPU, from its schedstat ("ran waited slices").
  static int64_t WaitedNs(int fd) {
    char text[96];
    const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0) return -1;
    text[n] = '\0';
    long long ran = 0;
    long long waited = 0;
    return std::sscanf(text, "%lld %lld", &ran, &waited) == 2 ? waited : -1;
  }

  // The event with the longest stall and wait that overlapped the window around it.
  Underrun judged(Underrun event) const {
    const int64_t from = event.atNs - windowNs_;
    const int64_t to = event.atNs + windowNs_;
    for (size_t k = 0; k < threads_.size(); ++k) {
      event.stallMs = std::max(event.stallMs, static_cast<double>(stalls_[k].longestWithin(from, to)) / 1e6);
    }
    event.coreWaitMs = static_cast<double>(coreWaits_.longestWithin(from, to)) / 1e6;
    return event;
  }

  void watch(int cpu, size_t index) {
    test::PinThisThread(cpu);
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) realTime_.fetch_add(1);
    const bool first = index == 0;
    const std::string schedstat = "/proc/self/task/" + std::to_string(core_) + "/schedstat";
    const int fd = first ? open(schedstat.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    int64_t waited = fd >= 0 ? WaitedNs(fd) : -1;
    uint64_t underrunsSeen = underruns_.load();
    int64_t next = MonotonicNs();
    while (!stop_.load(std::memory_order_relaxed)) {
      next += kPeriodNs;
      const timespec at{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      const int64_t now = MonotonicNs();
      const int64_t late = now - next;
      stalls_[index].note(now, late);
      if (late > kPeriodNs) next += late;
      if (!first) continue;
      if (fd >= 0) {
        const int64_t total = WaitedNs(fd);
        if (total >= 0 && waited >= 0) coreWaits_.note(now, total - waited);
        waited = total;
      }
      const uint64_t count = underruns_.load(std::memory_order_relaxed);
      if (count != underrunsSeen && pending_.size() < kMaxEvents) {
        pending_.push_back({now, count - underrunsSeen, count});
      }
      underrunsSeen = count;
      while (!pending_.empty() && now - pending_.front().atNs >= kSettleNs) {
        events_.push_back(judged(pending_.front()));
        pending_.erase(pending_.begin());
      }
    }
    if (first) {
      for (const Underrun& event : pending_) events_.push_back(judged(event));
    }
    if (fd >= 0) close(fd);
  }

  const pid_t core_;
  const std::atomic<uint64_t>& underruns_;
  const int64_t windowNs_;
  std::atomic<bool> stop_{false};
  std::atomic<int> realTime_{0};
  std::array<Spans, test::kLoadCpuCount> stalls_;
  Spans coreWaits_;
  std::vector<Underrun> pending_;  // the first watching thread's
  std::vector<Underrun> events_;   // the first watching thread's until the watch stops
  std::vector<std::thread> threads_;
};

// What the kernel counts for one thread of this process: the time it waited for a CPU while it
// could run, and the page faults it took (minor: a page mapped; major: one read back from disk).
struct ThreadCounts {
  int64_t runDelayNs = 0;
  int64_t minorFaults = 0;
  int64_t majorFaults = 0;
};

ThreadCounts ReadThreadCounts(pid_t tid) {
  ThreadCounts counts;
  int64_t ranNs = 0;
  std::ifstream("/proc/self/task/" + std::to_string(tid) + "/schedstat") >> ranNs >> counts.runDelayNs;
  const std::vector<std::string> f = test::ThreadStatFields(tid);
  if (f.size() > 12 - 3) {
    counts.minorFaults = std::stoll(f[10 - 3]);
    counts.majorFaults = std::stoll(f[12 - 3]);
  }
  return counts;
}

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
    Track* take = AddTrack(kTakeTrack, QuantizeMode::kImmediate);
    ASSERT_NE(take, nullptr);
    take->set_armed(true);
  }

  Layer* RecordingTake() { return RecordingLayer(kTakeTrack, 0); }

  test::RealTimeCallProbe probe_;
};

// What the UI thread saw every 100 ms: the late cycles the JACK server reported so far, how late
// the server itself started a cycle since the previous sample, and what the kernel has counted
// for the core thread so far.
struct TakeSample {
  int64_t atNs = 0;  // CLOCK_MONOTONIC
  int xruns = 0;
  double serverLateMs = 0.0;
  ThreadCounts core;
};

// The slowest block render of each of the core's diagnostic reports ("[DIAG] UpdateBuffersInterval
// ... maxUs="), with the report's time of day.
std::vector<std::pair<int64_t, double>> SlowestRenders(const std::string& log) {
  std::vector<std::pair<int64_t, double>> renders;
  for (const test::LoggedLine& line : test::ReadLogLines(log)) {
    if (line.dayMs < 0 || line.text.find("[DIAG] UpdateBuffersInterval") == std::string::npos) continue;
    const int64_t us = test::LoggedValue(line.text, "maxUs");
    if (us >= 0) renders.emplace_back(line.dayMs, static_cast<double>(us) / 1000.0);
  }
  return renders;
}

TEST_F(LongTakeUnderLoadTest, ATenMinuteTakeAt256FramesUnderrunsOnlyWhereTheServerOrTheMachineRanLate) {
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

  // The block the callback finds missing was due from the core within the lead before it (one or
  // two blocks while a take records at this size): a stall of the core's CPUs or a wait of the core's
  // for one is looked for within two blocks of each underrun.
  const pid_t coreThread = coreThreadId_.load();
  const int64_t windowNs = static_cast<int64_t>(2 * blockMs * 1e6) + 1'000'000;
  MachineWatch watch(cpus_, coreThread, server_->underrunCount, windowNs);
  Idle(500);
  Send({{"type", "recordCell"}, {"trackId", kTakeTrack}, {"sceneId", "sc1"}});
  ASSERT_TRUE(IdleUntil([&] { return RecordingTake() != nullptr; })) << "the take did not start";
  Layer* take = RecordingTake();
  ASSERT_TRUE(take->is_recording_audio()) << "the take does not record through a capture ring";
  Idle(1000);

  // Past the take's start: what the real-time threads call while it records, the underruns, the
  // server's own lateness and the core thread's page faults, sampled every 100 ms.
  test::RealTimeCallCounter::Take();
  const uint64_t playedBefore = server_->streamFramePosition.load();
  const uint64_t underrunsBefore = server_->underrunCount.load();
  const int xrunsBefore = capture_.xruns();
  std::vector<TakeSample> samples;
  capture_.takeServerLateUs();
  const ThreadCounts coreAtStart = ReadThreadCounts(coreThread);
  const int64_t startNs = MonotonicNs();
  const int64_t startDayMs = test::LocalDayMs(std::chrono::system_clock::now());
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < kTakeLength) {
    Idle(100);
    samples.push_back({MonotonicNs(), capture_.xruns() - xrunsBefore, capture_.takeServerLateUs() / 1000.0,
                       ReadThreadCounts(coreThread)});
  }
  const int64_t endNs = MonotonicNs();
  const uint64_t underrunsCounted = server_->underrunCount.load() - underrunsBefore;
  const ThreadCounts coreAtEnd = ReadThreadCounts(coreThread);
  const std::vector<test::RtCallRow> rows = test::RealTimeCallCounter::Take();
  const bool stillRecording = RecordingTake() == take && take->is_recording_audio();
  const uint64_t played = server_->streamFramePosition.load() - playedBefore;
  watch.stop();
  stop.store(true);
  Send({{"type", "stopTrack"}, {"trackId", kTakeTrack}});
  const bool ended = IdleUntil([&] { return RecordingTake() == nullptr; });
  int64_t takeFrames = 0;
  {
    std::lock_guard lock(song_->structureMutex);
    takeFrames = take->clip ? take->clip->frames : 0;
  }
  const std::string log = log_->Finish();
  const std::vector<std::pair<int64_t, double>> renders = SlowestRenders(log);

  // An underrun is explained when, within 300 ms of it, the server itself started a cycle at
  // least a block late (a machine that stalls holds up both) or reported a late cycle (after one
  // it runs its clients out of step, and the callback may take blocks faster than they are due);
  // or when, within two blocks of it,
  // the machine kept a CPU of the core thread's from every thread, or the core thread, ready to
  // run, waited for a CPU, for a millisecond or more at a time. The core runs real-time, so no
  // thread of normal priority (the load) can make it wait: only the machine and the real-time
  // threads above it (the server's and its clients') can; and while a take records the core keeps
  // one block of lead at this size, less its own render, so a millisecond taken from it can lose
  // the block. What is left is the program's own: a render that took too long, or a wait it made.
  // The underruns are judged only while the callback's thread runs real-time (a real-time
  // server): under a server that is not, the JACK clients' threads have normal priority and wait
  // for a CPU behind the load like any other, so their lateness is the machine's and the
  // underruns are only printed.
  constexpr double kMachineMs = 1.0;
  const bool callbackRealTime = probe_.CallbackRealTime();
  uint64_t underruns = 0;
  uint64_t unexplained = 0;
  std::printf("[ LONG TAKE] %d Hz, %d-frame blocks (%.2f ms), %.0f s recorded, take %lld frames, callback thread %s\n",
              rate_, BlockFrames(), blockMs, (endNs - startNs) / 1e9, static_cast<long long>(takeFrames),
              callbackRealTime ? "real-time" : "of normal priority");
  std::printf("[ LONG TAKE] the machine's own stalls %s\n",
              watch.realTime() ? "are watched on the core thread's CPUs"
                               : "are not watched: the watch got no real-time priority");
  for (const MachineWatch::Underrun& u : watch.underruns()) {
    // Only the underruns the engine counted while the take was watched.
    const uint64_t first = std::max(u.total - u.count, underrunsBefore);
    const uint64_t last = std::min(u.total, underrunsBefore + underrunsCounted);
    if (last <= first) continue;
    const uint64_t count = last - first;
    double serverLateMs = 0.0;
    // The samples within 300 ms of it; the counts before the first of them are the previous
    // sample's (or the take's start).
    size_t from = samples.size();
    size_t to = 0;
    for (size_t j = 0; j < samples.size(); ++j) {
      if (std::llabs(samples[j].atNs - u.atNs) > 300'000'000) continue;
      serverLateMs = std::max(serverLateMs, samples[j].serverLateMs);
      from = std::min(from, j);
      to = j;
    }
    int lateCycles = 0;
    ThreadCounts core;
    if (from <= to) {
      const ThreadCounts& before = from == 0 ? coreAtStart : samples[from - 1].core;
      lateCycles = samples[to].xruns - (from == 0 ? 0 : samples[from - 1].xruns);
      core.minorFaults = samples[to].core.minorFaults - before.minorFaults;
      core.majorFaults = samples[to].core.majorFaults - before.majorFaults;
    }
    // The report that covers the underrun comes at the end of its interval.
    const int64_t dayMs = startDayMs + (u.atNs - startNs) / 1'000'000;
    double slowestRenderMs = -1.0;
    for (const auto& [at, ms] : renders) {
      if (at >= dayMs && at <= dayMs + 1500) slowestRenderMs = std::max(slowestRenderMs, ms);
    }
    const char* explanation = serverLateMs >= blockMs || lateCycles > 0 ? "  (explained: the server ran late)"
                              : !watch.realTime()     ? ""
                              : u.stallMs >= kMachineMs ? "  (explained: the machine stalled a CPU of the core's)"
                              : u.coreWaitMs >= kMachineMs ? "  (explained: the core waited for a CPU)"
                                                           : "";
    underruns += count;
    if (*explanation == '\0') unexplained += count;
    std::printf("[ LONG TAKE] %llu underrun(s) at %.2f s; within 300 ms the server itself up to %.1f ms late and %d "
                "late cycles, the core thread took %lld minor and %lld major page faults; within two blocks a CPU "
                "of the core's stalled up to %.1f ms and the core waited for a CPU up to %.1f ms at a time; the "
                "slowest render of the second %.1f ms%s\n",
                static_cast<unsigned long long>(count), (u.atNs - startNs) / 1e9, serverLateMs, lateCycles,
                static_cast<long long>(core.minorFaults), static_cast<long long>(core.majorFaults), u.stallMs,
                u.coreWaitMs, slowestRenderMs, explanation);
  }
  std::vector<double> slowest;
  for (const auto& [at, ms] : renders) {
    if (at >= startDayMs) slowest.push_back(ms);
  }
  std::sort(slowest.begin(), slowest.end());
  std::printf("[ LONG TAKE] the core thread over the take: waited for a CPU %.1f ms in all, took %lld minor and %lld "
              "major page faults; the slowest render of a second %.1f ms at the median, %.1f ms at the worst\n",
              (coreAtEnd.runDelayNs - coreAtStart.runDelayNs) / 1e6,
              static_cast<long long>(coreAtEnd.minorFaults - coreAtStart.minorFaults),
              static_cast<long long>(coreAtEnd.majorFaults - coreAtStart.majorFaults),
              slowest.empty() ? 0.0 : slowest[slowest.size() / 2], slowest.empty() ? 0.0 : slowest.back());
  std::printf("[ LONG TAKE] underruns %llu (%llu unexplained%s), late cycles %d, busy-loop rounds %llu\n"
              "[ LONG TAKE] the real-time threads while the take recorded:\n%s",
              static_cast<unsigned long long>(underrunsCounted), static_cast<unsigned long long>(unexplained),
              callbackRealTime ? "" : "; not judged: the JACK clients are not real-time",
              samples.empty() ? 0 : samples.back().xruns, static_cast<unsigned long long>(spins.load()),
              test::RealTimeCallCounter::Format(rows, "[ LONG TAKE]   ").c_str());

  EXPECT_TRUE(stillRecording) << "the take stopped on its own";
  EXPECT_TRUE(ended) << "the take did not end";
  if (callbackRealTime) {
    EXPECT_EQ(unexplained, 0) << "underruns neither the server nor the machine explains";
  }
  EXPECT_EQ(log.find("[REC][RT] preallocated recording capacity exhausted"), std::string::npos)
      << "the render found the take's capture ring full";
  // Every underrun the engine counted was seen and judged.
  EXPECT_EQ(underruns, underrunsCounted) << "underruns the watch did not see";
  // With no underrun the take holds what the stream played while it was watched (less the few
  // blocks the core may be behind the callback's count); an underrun's recovery drops input.
  if (underrunsCounted == 0) {
    EXPECT_GE(takeFrames, static_cast<int64_t>(played) - 8 * BlockFrames());
  }
  for (test::RtThread thread : {test::RtThread::kCore, test::RtThread::kCallback}) {
    for (test::RtCall call : {test::RtCall::kAllocation, test::RtCall::kFree, test::RtCall::kLockWait}) {
      EXPECT_EQ(test::RealTimeCallCounter::Total(rows, thread, call), 0u)
          << test::RtCallName(call) << "s on the " << test::RtThreadName(thread) << " thread while the take recorded";
    }
  }
}

}  // namespace
}  // namespace tw
