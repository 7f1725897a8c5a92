// The priority-inheritance mutexes: a real-time taker never waits out a holder that a busier
// thread keeps off its CPU, the locks guard data between threads as a race checker sees it, and
// a real-time thread's wait is recorded under the mutex's tag.
#include "runtime/pi_mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/core_wait.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Both kinds behind one interface, so that each case runs over both.
struct MutexKind {
  const char* name;
  bool recursive;
};
constexpr MutexKind kKinds[] = {{"PiMutex", false}, {"RecursivePiMutex", true}};

// A mutex of either kind; the recursive one is taken twice by its holder.
struct AnyPiMutex {
  explicit AnyPiMutex(bool recursive, CoreWait wait = CoreWait::kStructureMutex)
      : plain(wait), nested(wait), recursive(recursive) {}
  void hold() {
    if (recursive) {
      nested.lock();
      nested.lock();
    } else {
      plain.lock();
    }
  }
  void release() {
    if (recursive) {
      nested.unlock();
      nested.unlock();
    } else {
      plain.unlock();
    }
  }
  PiMutex& base() { return recursive ? static_cast<PiMutex&>(nested) : plain; }
  PiMutex plain;
  RecursivePiMutex nested;
  bool recursive;
};

bool SetFifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

bool RealTimeGranted() {
  bool granted = false;
  std::thread probe([&] { granted = SetFifo(1); });
  probe.join();
  return granted;
}

// The case the lock exists for. On one CPU: a normal-priority thread holds the lock, a real-time
// thread of low priority spins and so never lets the holder run, and then a thread at the core
// thread's priority takes the lock. With priority inheritance the holder runs at once at the
// taker's priority, lets go, and the taker goes on: the spinning thread never gets the CPU in
// between. Without it the spinner runs until the kernel throttles real-time work (the better part
// of a second) or for ever where throttling is off; the watchdog then ends it.
TEST(PiMutexRace, RealTimeTakerIsNeverHeldUpByAStarvedHolder) {
  if (!RealTimeGranted()) GTEST_SKIP() << "this machine grants no real-time priority";
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two CPUs: one to starve, one for the watchdog";
  int shared = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && shared < 0; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) shared = cpu;
  }
  // The watchdog (this thread) stays off the starved CPU.
  cpu_set_t rest = allowed;
  CPU_CLR(shared, &rest);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(rest), &rest), 0);
  const int corePriority = sched_get_priority_max(SCHED_FIFO) - 10;

  for (const MutexKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    AnyPiMutex mutex(kind.recursive);
    ASSERT_TRUE(mutex.base().inheritsPriority());
    // Relaxed atomics only: the threads must not meet in a checker's own locks either.
    std::atomic<bool> held{false};
    std::atomic<bool> takerAsked{false};
    std::atomic<bool> takerDone{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> spins{0};
    std::atomic<uint64_t> spinsBefore{0};
    std::atomic<uint64_t> spinsAfter{0};
    std::atomic<bool> setUp{true};

    std::thread holder([&] {
      if (!PinTo(shared)) setUp.store(false);
      mutex.hold();
      held.store(true, std::memory_order_relaxed);
      while (!takerAsked.load(std::memory_order_relaxed)) {
      }
      mutex.release();
    });
    while (!held.load(std::memory_order_relaxed)) std::this_thread::yield();

    std::thread spinner([&] {
      if (!PinTo(shared) || !SetFifo(1)) setUp.store(false);
      while (!stop.load(std::memory_order_relaxed)) spins.fetch_add(1, std::memory_order_relaxed);
    });
    while (spins.load(std::memory_order_relaxed) == 0) std::this_thread::yield();

    std::thread taker([&] {
      // Real-time first: pinned while still of normal priority, it would wait out the spinner.
      if (!SetFifo(corePriority) || !PinTo(shared)) setUp.store(false);
      spinsBefore.store(spins.load(std::memory_order_relaxed), std::memory_order_relaxed);
      takerAsked.store(true, std::memory_order_relaxed);
      mutex.hold();
      spinsAfter.store(spins.load(std::memory_order_relaxed), std::memory_order_relaxed);
      mutex.release();
      takerDone.store(true, std::memory_order_relaxed);
    });

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!takerDone.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    const bool doneInTime = takerDone.load(std::memory_order_relaxed);
    stop.store(true, std::memory_order_relaxed);
    taker.join();
    spinner.join();
    holder.join();
    ASSERT_TRUE(setUp.load());
    EXPECT_TRUE(doneInTime);
    EXPECT_EQ(spinsAfter.load(), spinsBefore.load()) << "the spinner ran while the taker waited";
  }
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed), 0);
}

TEST(PiMutexRace, GuardsPlainDataBetweenThreads) {
  for (const MutexKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    AnyPiMutex mutex(kind.recursive);
    int64_t total = 0;
    auto add = [&] {
      for (int i = 0; i < 5000; ++i) {
        mutex.hold();
        ++total;
        mutex.release();
      }
    };
    std::thread a(add);
    std::thread b(add);
    a.join();
    b.join();
    EXPECT_EQ(total, 10000);
  }
}

TEST(PiMutexRace, StandardLockTypesAndConditionVariableWorkWithIt) {
  RecursivePiMutex mutex(CoreWait::kStructureMutex);
  std::condition_variable_any changed;
  bool ready = false;
  std::thread setter([&] {
    std::scoped_lock lock(mutex);
    ready = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ready; });
    std::lock_guard again(mutex);  // recursive
    EXPECT_TRUE(ready);
  }
  setter.join();
  {
    std::unique_lock attempt(mutex, std::try_to_lock);
    EXPECT_TRUE(attempt.owns_lock());
  }
}

TEST(PiMutexRace, TryLockNeverWaitsForAnotherHolder) {
  for (const MutexKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    AnyPiMutex mutex(kind.recursive);
    mutex.hold();
    bool taken = true;
    std::thread other([&] { taken = mutex.base().try_lock(); });
    other.join();
    EXPECT_FALSE(taken);
    // The holder of the recursive kind takes it again; the plain kind refuses its own holder.
    const bool again = mutex.base().try_lock();
    EXPECT_EQ(again, kind.recursive);
    if (again) mutex.base().unlock();
    mutex.release();
  }
}

// A thread marked as the core thread records the wait it sat in under the mutex's tag; the
// holder lets go only once the wait is seen, 20 ms later, so the recorded length has a floor.
TEST(PiMutexRace, CoreThreadWaitIsRecordedUnderTheMutexTag) {
  PiMutex mutex(CoreWait::kTimedActionMutex);
  mutex.lock();
  CoreWaitLongest longest;
  CoreWaitNow seen;
  std::thread core([&] {
    SetCoreWaitThread(true);
    { std::lock_guard waits(mutex); }
    longest = TakeLongestCoreWait();
    SetCoreWaitThread(false);
  });
  while ((seen = CurrentCoreWait()).wait == CoreWait::kNone) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  mutex.unlock();
  core.join();
  EXPECT_EQ(seen.wait, CoreWait::kTimedActionMutex);
  EXPECT_GT(seen.startNs, 0);
  EXPECT_EQ(longest.wait, CoreWait::kTimedActionMutex);
  EXPECT_GE(longest.waitUs, 20000);
  EXPECT_EQ(longest.waits, 1u);
  EXPECT_EQ(CurrentCoreWait().wait, CoreWait::kNone);
}

// Other threads' waits and a free lock leave no record.
TEST(PiMutexRace, OnlyTheCoreThreadsContendedWaitsAreRecorded) {
  PiMutex mutex(CoreWait::kTrackMutex);
  SetCoreWaitThread(true);
  { std::lock_guard free(mutex); }
  EXPECT_EQ(TakeLongestCoreWait().waits, 0u);
  SetCoreWaitThread(false);
  mutex.lock();
  std::thread other([&] { std::lock_guard waits(mutex); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(CurrentCoreWait().wait, CoreWait::kNone);
  mutex.unlock();
  other.join();
}

}  // namespace
}  // namespace tw
