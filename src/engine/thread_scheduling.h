#pragma once
// A thread's scheduling as the kernel reports it (policy and real-time priority), and the word in
// which the audio callback leaves its own for the core thread: the callback reads it once, at the
// first callback of a started stream, and the core thread places itself one step below it.
#include <sys/types.h>

#include <cstdint>

namespace tw {

struct ThreadScheduling {
  int policy = -1;   // SCHED_OTHER, SCHED_FIFO, SCHED_RR, ...; -1 unknown
  int priority = 0;  // the real-time priority; 0 under the normal policies
  bool known() const { return policy >= 0; }
  // SCHED_FIFO or SCHED_RR.
  bool realTime() const;
  bool operator==(const ThreadScheduling&) const = default;
};

// The calling thread's scheduling and kernel thread id, read with three system calls and no
// lock. Any thread; the audio callback calls it once per started stream.
ThreadScheduling ReadThisThreadScheduling(pid_t& threadId);

// "OTHER", "FIFO", "RR", "BATCH", "IDLE"; "unknown" for anything else.
const char* SchedulingPolicyName(int policy);

// A reported scheduling and thread id in one word (never 0), and back; 0 reads as unknown.
uint64_t PackThreadScheduling(const ThreadScheduling& scheduling, pid_t threadId);
ThreadScheduling UnpackThreadScheduling(uint64_t word, pid_t& threadId);

}  // namespace tw
