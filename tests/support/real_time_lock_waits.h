#pragma once
// The lock half of real_time_call_counter.h: replaces the system's blocking lock calls for the
// whole test program that includes this header, in exactly one of its sources. On a counted
// thread every lock of a plain mutex (one that does not inherit priority: std::mutex,
// std::recursive_mutex, a plain pthread mutex) and of a read-write lock (which never does) is a
// plain lock, counted whether it was free or not: a normal-priority holder can keep a real-time
// thread waiting on it for as long as the CPUs are busy. A lock that another thread holds (or a
// read-write lock it holds the wrong way) is a wait besides, of any mutex, counted with its
// length once the lock is taken. Both are counted with their caller. A try-lock never waits and
// is not counted. Every other thread passes straight through to the system.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "support/real_time_call_counter.h"

namespace tw::test::lock_waits_detail {

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

inline uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// Runs `wait` (the system's blocking call `what`) on a counted thread: counts the lock as plain
// when `plain()` says so, and as a wait when `attempt` did not get it.
template <typename Plain, typename Attempt, typename Wait>
int Counted(const char* what, Plain plain, Attempt attempt, Wait wait) {
  const RtThread thread = RealTimeCallCounter::CountedThread();
  if (thread == RtThread::kNone) return wait();
  if (plain()) RealTimeCallCounter::NoteCall(thread, RtCall::kPlainLock, what);
  if (attempt() == 0) return 0;
  const uint64_t start = NowNs();
  const int result = wait();
  RealTimeCallCounter::NoteLockWait(thread, NowNs() - start);
  return result;
}

inline bool PlainMutex(const pthread_mutex_t* mutex) { return !RealTimeCallCounter::InheritsPriority(*mutex); }
inline bool Always() { return true; }

}  // namespace tw::test::lock_waits_detail

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Fn = int (*)(pthread_mutex_t*);
  static const Fn next = tw::test::lock_waits_detail::Next<Fn>("pthread_mutex_lock");
  return tw::test::lock_waits_detail::Counted(
      "pthread_mutex_lock", [&] { return tw::test::lock_waits_detail::PlainMutex(mutex); },
      [&] { return pthread_mutex_trylock(mutex); }, [&] { return next(mutex); });
}

extern "C" int pthread_mutex_timedlock(pthread_mutex_t* mutex, const timespec* until) {
  using Fn = int (*)(pthread_mutex_t*, const timespec*);
  static const Fn next = tw::test::lock_waits_detail::Next<Fn>("pthread_mutex_timedlock");
  return tw::test::lock_waits_detail::Counted(
      "pthread_mutex_timedlock", [&] { return tw::test::lock_waits_detail::PlainMutex(mutex); },
      [&] { return pthread_mutex_trylock(mutex); }, [&] { return next(mutex, until); });
}

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* until) {
  using Fn = int (*)(pthread_mutex_t*, clockid_t, const timespec*);
  static const Fn next = tw::test::lock_waits_detail::Next<Fn>("pthread_mutex_clocklock");
  return tw::test::lock_waits_detail::Counted(
      "pthread_mutex_clocklock", [&] { return tw::test::lock_waits_detail::PlainMutex(mutex); },
      [&] { return pthread_mutex_trylock(mutex); }, [&] { return next(mutex, clock, until); });
}

extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  using Fn = int (*)(pthread_rwlock_t*);
  static const Fn next = tw::test::lock_waits_detail::Next<Fn>("pthread_rwlock_rdlock");
  return tw::test::lock_waits_detail::Counted("pthread_rwlock_rdlock", tw::test::lock_waits_detail::Always,
                                              [&] { return pthread_rwlock_tryrdlock(lock); },
                                              [&] { return next(lock); });
}

extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  using Fn = int (*)(pthread_rwlock_t*);
  static const Fn next = tw::test::lock_waits_detail::Next<Fn>("pthread_rwlock_wrlock");
  return tw::test::lock_waits_detail::Counted("pthread_rwlock_wrlock", tw::test::lock_waits_detail::Always,
                                              [&] { return pthread_rwlock_trywrlock(lock); },
                                              [&] { return next(lock); });
}
