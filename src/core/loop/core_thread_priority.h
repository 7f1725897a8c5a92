#pragma once
// The core thread's place beside the audio callback: one real-time priority step below the
// callback's thread, never above it. The callback has the hard deadline; a core thread above it
// would pre-empt it on a shared CPU (and the sound server with it). Beside a callback that is not
// real-time (a server started without real-time scheduling, a host that grants none), or before
// any callback has reported its own, the core runs at normal priority. The callback reports its
// scheduling at its first call after each start of the stream (AudioServer::callbackScheduling);
// the core thread follows every change of that report.
#include <cstdint>

#include "core/loop/core_diagnostics.h"
#include "engine/thread_scheduling.h"

namespace tw {

class AudioServer;

// The scheduling the core thread takes beside a callback thread that runs with `callback`:
// SCHED_FIFO one step below a real-time callback, SCHED_OTHER beside any other (or an unknown
// one, or one already at the lowest real-time priority). Any thread.
ThreadScheduling CoreSchedulingBelow(const ThreadScheduling& callback);

class CoreThreadPriority {
 public:
  // Places the calling thread (the core thread) below the callback that `server` reported,
  // when the report changed since the last call (the first call always does), and logs what
  // both threads got. `record` receives the scheduling results under the diagnostics' keys.
  // Returns true when it placed the thread. Nothing happens without a server but on the first
  // call, which places the thread as if no callback had reported. Core thread.
  bool follow(const AudioServer* server, CoreSchedulingRecord& record);
  // Whether the last placement was beside a callback that had reported its scheduling.
  bool besideReportedCallback() const { return followedWord_ != 0 && followedWord_ != kNeverFollowed; }

 private:
  static constexpr uint64_t kNeverFollowed = ~uint64_t{0};
  uint64_t followedWord_ = kNeverFollowed;
};

}  // namespace tw
