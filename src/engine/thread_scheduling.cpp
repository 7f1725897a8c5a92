#include "engine/thread_scheduling.h"

#include <sched.h>
#include <unistd.h>

namespace tw {

bool ThreadScheduling::realTime() const { return policy == SCHED_FIFO || policy == SCHED_RR; }

ThreadScheduling ReadThisThreadScheduling(pid_t& threadId) {
  // The system calls themselves, for pid 0 (this thread): glibc's pthread_getschedparam takes
  // the thread's own lock and may answer from a cache.
  ThreadScheduling s;
  threadId = gettid();
  const int policy = sched_getscheduler(0);
  sched_param param{};
  if (policy < 0 || sched_getparam(0, &param) != 0) return s;
  // A thread forked with SCHED_RESET_ON_FORK reports the flag with its policy.
  s.policy = policy & ~SCHED_RESET_ON_FORK;
  s.priority = param.sched_priority;
  return s;
}

const char* SchedulingPolicyName(int policy) {
  switch (policy) {
    case SCHED_OTHER: return "OTHER";
    case SCHED_FIFO: return "FIFO";
    case SCHED_RR: return "RR";
    case SCHED_BATCH: return "BATCH";
    case SCHED_IDLE: return "IDLE";
    default: return "unknown";
  }
}

// Bits 0-31 the thread id, 32-39 the priority, 40-47 the policy plus one (so that a report is
// never 0).
uint64_t PackThreadScheduling(const ThreadScheduling& scheduling, pid_t threadId) {
  if (!scheduling.known()) return 0;
  return static_cast<uint64_t>(static_cast<uint32_t>(threadId)) |
         static_cast<uint64_t>(static_cast<uint8_t>(scheduling.priority)) << 32 |
         static_cast<uint64_t>(static_cast<uint8_t>(scheduling.policy + 1)) << 40;
}

ThreadScheduling UnpackThreadScheduling(uint64_t word, pid_t& threadId) {
  ThreadScheduling s;
  threadId = 0;
  const int policy = static_cast<int>((word >> 40) & 0xFF) - 1;
  if (word == 0 || policy < 0) return s;
  threadId = static_cast<pid_t>(static_cast<uint32_t>(word));
  s.policy = policy;
  s.priority = static_cast<int>((word >> 32) & 0xFF);
  return s;
}

}  // namespace tw
