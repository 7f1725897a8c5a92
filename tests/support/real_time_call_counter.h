#pragma once
// Counts what the program's real-time threads call that a real-time thread must not: each
// allocation, each free and each wait on a lock that another thread holds, by caller, so that a
// test can ask for none while the real stream plays and a regression names where it came from.
//
// The counted threads: the core thread, which marks itself for its run (runtime/core_wait.h),
// and any thread a test marks (the audio callback's, marked from inside the callback). The
// allocator's own hooks count allocations and frees (the sanitizer runtime's; a build without one
// counts nothing and Install() says so); lock waits are counted by real_time_lock_waits.h, which
// exactly one source of the test program includes.
//
// A count of 0 proves nothing until the counting is shown to be live: Exercise() on a counted
// thread makes one counted call of each kind, whose rows name it.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tw::test {

enum class RtThread : uint8_t { kNone, kCore, kCallback, kOther };
enum class RtCall : uint8_t { kAllocation, kFree, kLockWait };

// "core", "callback", "other"; "allocation", "free", "lock wait".
const char* RtThreadName(RtThread thread);
const char* RtCallName(RtCall call);

// One line of the table: how often a counted thread made one kind of call from one caller.
struct RtCallRow {
  RtThread thread = RtThread::kNone;
  RtCall call = RtCall::kAllocation;
  uint64_t count = 0;
  uint64_t waitNs = 0;  // lock waits: the time spent waiting, summed
  // The first frames of ours above the call, innermost first ("Fn (file:line) < Caller (...)"),
  // or the innermost frame when none is ours.
  std::string caller;
};

class RealTimeCallCounter {
 public:
  // Installs the allocation hooks (once per process). False when the allocator offers none.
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

  // One counted allocation, one free and one wait on `held`, which another thread must hold for
  // a moment after this thread asks for it. The rows it leaves name this function. Any thread.
  static void Exercise(std::mutex& held);
  // Whether `rows` hold all three of Exercise's calls for `thread`.
  static bool Exercised(const std::vector<RtCallRow>& rows, RtThread thread);

  // For real_time_lock_waits.h: the counted thread the calling thread is (kNone: not counted),
  // and one wait that lasted `waitNs`, recorded with the caller's stack.
  static RtThread CountedThread();
  static void NoteLockWait(RtThread thread, uint64_t waitNs);
};

}  // namespace tw::test
