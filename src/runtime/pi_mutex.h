#pragma once
// Priority-inheritance mutexes for the locks that the core thread (SCHED_FIFO) shares with
// normal-priority threads. While a real-time thread waits on one, the kernel raises the holder
// to the waiter's priority, so a holder that a busy CPU would otherwise never run again finishes
// its short hold at once. Each meets the standard Lockable requirements, so std::lock_guard,
// std::unique_lock, std::scoped_lock and std::condition_variable_any work with it.
//
// A lock that the core thread has to wait for is recorded as its current wait (core_wait.h)
// under the tag the mutex was made with; other threads' locks cost nothing more than the lock.
#include <pthread.h>

#include "runtime/core_wait.h"

namespace tw {

class PiMutex {
 public:
  // `wait` names the lock in the core thread's wait record.
  explicit PiMutex(CoreWait wait = CoreWait::kOtherMutex) : PiMutex(wait, false) {}
  ~PiMutex();
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  // Takes the lock, waiting as long as another thread holds it. Throws std::system_error
  // when the system refuses the lock (as std::mutex does). Any thread.
  void lock();
  // Takes the lock when it is free (or, for the recursive kind, held by this thread); never
  // waits. Any thread.
  bool try_lock() noexcept;
  // Releases one hold. The holding thread only.
  void unlock() noexcept;

  // Whether the system gave the lock priority inheritance (false only where the kernel has no
  // priority-inheritance futexes; the lock then works as a plain one). Any thread.
  bool inheritsPriority() const { return inheritsPriority_; }
  pthread_mutex_t* native_handle() { return &mutex_; }

 protected:
  PiMutex(CoreWait wait, bool recursive);

 private:
  pthread_mutex_t mutex_;
  CoreWait wait_;
  bool inheritsPriority_ = false;
};

// The recursive kind: the holding thread may take it again and releases it as often.
class RecursivePiMutex : public PiMutex {
 public:
  explicit RecursivePiMutex(CoreWait wait = CoreWait::kOtherMutex) : PiMutex(wait, true) {}
};

}  // namespace tw
