#pragma once
// What the core thread lets go of is freed by a thread of normal priority: the core hands over a
// pointer with the function that destroys it, through a fixed ring that never allocates or waits,
// and the reclaimer's thread (or, in a test that steps the core, the test's own thread) destroys
// it later. So a session edit that unlinks a row, a cell or a track never runs a destructor or
// free() while audio plays.
//
// A full ring hands the object back: the caller destroys it itself, and the overflow is counted.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "queue/wake_word.h"
#include "runtime/core_wait.h"

namespace tw {

using ReclaimFunction = void (*)(void*) noexcept;

// Creates the process-wide ring (at most once). Any normal-priority thread, before the core thread
// first retires anything: made on first use, it would allocate there.
void PrepareOffCoreReclaimer();

// Queues `object` for `destroy` on the reclaimer. True when queued: the object now belongs to the
// reclaimer. False when the ring is full (or was never prepared): the caller still owns it. Any
// thread; never allocates, blocks or frees.
bool RetireOffCore(void* object, ReclaimFunction destroy) noexcept;

// Queues `object` to be deleted off the calling thread; when the ring is full it is deleted here
// and the overflow counted. Any thread.
template <class T>
void RetireOrDelete(T* object) noexcept {
  if (object == nullptr) return;
  if (!RetireOffCore(object, [](void* p) noexcept { delete static_cast<T*>(p); })) delete object;
}

// Deletes `object` off the core thread when called on it (the thread whose waits are recorded,
// runtime/core_wait.h) as RetireOrDelete does, and here on any other. Null is ignored.
template <class T>
void DeleteOffCoreThread(T* object) noexcept {
  if (IsCoreWaitThread()) {
    RetireOrDelete(object);
  } else {
    delete object;
  }
}

// Destroys everything queued so far on the calling thread; returns how many objects. A thread of
// normal priority (the reclaimer's, or a test standing in for it).
size_t ReclaimRetiredObjects() noexcept;

// Objects queued and not yet destroyed, and retirements the full ring handed back, since start.
size_t OffCoreReclaimerBacklog() noexcept;
uint64_t OffCoreReclaimerOverflows() noexcept;

// The reclaimer's thread: destroys what is queued soon after it is queued (woken by the
// retirement, or at the latest every second). Started and stopped by the owner of the core
// thread around its own thread's life; stop() destroys what is left before it returns.
class OffCoreReclaimerThread {
 public:
  OffCoreReclaimerThread() = default;
  ~OffCoreReclaimerThread() { stop(); }
  OffCoreReclaimerThread(const OffCoreReclaimerThread&) = delete;
  OffCoreReclaimerThread& operator=(const OffCoreReclaimerThread&) = delete;

  // Starts the thread unless it runs. Normal-priority thread (it takes the caller's priority).
  void start();
  // Ends the thread and destroys what is still queued, on the calling thread.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void run_();

  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tw
