#pragma once
// Counts what the program's real-time threads call that a real-time thread must not: each
// allocation, each free, each wait on a lock that another thread holds, each lock of a plain
// mutex (one that does not inherit priority, waited for or not) and each file-system call, by
// caller, so that a test can ask for none while the real stream plays and a regression names
// where it came from.
//
// The counted threads: the core thread, which marks itself for its run (runtime/core_wait.h),
// and any thread a test marks (the audio callback's, marked from inside the callback); nothing
// is counted before Install(). The allocator's own hooks count allocations and frees (the
// sanitizer runtime's; a build without one counts nothing and Install() says so); locks are
// counted by real_time_lock_waits.h and file calls by real_time_file_calls.h, which exactly one
// source of the test program includes.
//
// A count of 0 proves nothing until the counting is shown to be live: Exercise() on a counted
// thread makes one counted call of each kind, whose rows name it.
#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tw::test {

enum class RtThread : uint8_t { kNone, kCore, kCallback, kOther };
// kMemoryMap: a call that maps, unmaps or advises on memory, counted only in a program that
// includes real_time_map_calls.h, and asked for by the tests that look for it (it is none of
// kAllRtCalls, which every test of a real-time thread holds it to).
enum class RtCall : uint8_t { kAllocation, kFree, kLockWait, kPlainLock, kFileCall, kMemoryMap };
inline constexpr RtCall kAllRtCalls[] = {RtCall::kAllocation, RtCall::kFree, RtCall::kLockWait, RtCall::kPlainLock,
                                         RtCall::kFileCall};

// "core", "callback", "other"; "allocation", "free", "lock wait", "plain lock", "file call",
// "memory map".
const char* RtThreadName(RtThread thread);
const char* RtCallName(RtCall call);

// One line of the table: how often a counted thread made one kind of call from one caller.
struct RtCallRow {
  RtThread thread = RtThread::kNone;
  RtCall call = RtCall::kAllocation;
  uint64_t count = 0;
  uint64_t waitNs = 0;  // lock waits: the time spent waiting, summed
  // Plain locks and file calls: the system call made ("pthread_mutex_lock", "mkdir", ...).
  std::string what;
  // The first frames of ours above the call, innermost first ("Fn (file:line) < Caller (...)"),
  // or the innermost frame when none is ours.
  std::string caller;
};

class RealTimeCallCounter {
 public:
  // Installs the allocation hooks (once per process) and starts counting. False when the
  // allocator offers no hooks.
  static bool Install();

  // Counts the calling thread's calls as `thread`'s from now on (kNone: no longer). The core
  // thread needs no mark.
  static void MarkThisThread(RtThread thread);

  // The counts since the previous Take (or the start), rows merged by caller, the most frequent
  // first; the counting starts over. Any thread, while the counted threads run.
  static std::vector<RtCallRow> Take();

  // The summed count of `rows` for `thread` and `call`.
  static uint64_t Total(const std::vector<RtCallRow>& rows, RtThread thread, RtCall call);
  // The table, one row a line, each prefixed with `prefix`; "(none)" when empty.
  static std::string Format(const std::vector<RtCallRow>& rows, const std::string& prefix);

  // One counted allocation, one free, one wait on `held` (a plain mutex, so one plain lock
  // too), which another thread must hold for a moment after this thread asks for it, and one
  // file call. The rows it leaves name this function. Any thread.
  static void Exercise(std::mutex& held);
  // Whether `rows` hold every kind of Exercise's calls for `thread`.
  static bool Exercised(const std::vector<RtCallRow>& rows, RtThread thread);

  // For real_time_lock_waits.h and real_time_file_calls.h: the counted thread the calling
  // thread is (kNone: not counted, or not counting yet); one wait that lasted `waitNs`, and one
  // plain lock or file call made through the system call `what` (a string that outlives the
  // process), each recorded with the caller's stack.
  static RtThread CountedThread();
  static void NoteLockWait(RtThread thread, uint64_t waitNs);
  static void NoteCall(RtThread thread, RtCall call, const char* what);
  // Whether `mutex` inherits priority (made with PTHREAD_PRIO_INHERIT, as runtime/pi_mutex.h
  // makes its locks). Only once Install() ran; never locks or allocates.
  static bool InheritsPriority(const pthread_mutex_t& mutex);
};

}  // namespace tw::test
