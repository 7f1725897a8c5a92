/*
 * Derives the core thread's scheduling from the packed word the audio callback publishes, and
 * applies it to the calling thread. follow compares that word with the last one it handled,
 * unpacks a new one, asks CoreSchedulingBelow for the wanted policy, and falls back to normal
 * scheduling if real time is refused. The outcome goes to the diagnostics record and the log.
 */
#include "core/loop/core_thread_priority.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "engine/audio_server.h"
#include "runtime/log.h"

namespace tw {

ThreadScheduling CoreSchedulingBelow(const ThreadScheduling& callback) {
  ThreadScheduling core;
  core.policy = SCHED_OTHER;
  core.priority = 0;
  if (!callback.realTime()) return core;
  const int below = callback.priority - 1;
  // A callback at 80 gives 79; on Linux, where the lowest FIFO priority is 1, a callback at 1
  // leaves 0 and the core stays at SCHED_OTHER.
  if (below < sched_get_priority_min(SCHED_FIFO)) return core;
  core.policy = SCHED_FIFO;
  core.priority = below;
  return core;
}

bool CoreThreadPriority::follow(const AudioServer* server, CoreSchedulingRecord& record) {
  const uint64_t word = server ? server->callbackScheduling.load(std::memory_order_acquire) : 0;
  if (word == followedWord_ || (server == nullptr && followedWord_ != kNeverFollowed)) return false;
  // Stored before the attempt, so a refused request is not repeated on every pass, only once the
  // report changes.
  followedWord_ = word;
  pid_t callbackThread = 0;
  const ThreadScheduling callback = UnpackThreadScheduling(word, callbackThread);
  const ThreadScheduling wanted = CoreSchedulingBelow(callback);

  sched_param param{};
  param.sched_priority = wanted.priority;
  int fifoResult = 0;
  bool realTime = false;
  if (wanted.policy == SCHED_FIFO) {
    fifoResult = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    realTime = fifoResult == 0;
  }
  int normalResult = 0;
  // A refused request leaves the old scheduling in force, perhaps real-time from an earlier
  // callback, so normal scheduling is set explicitly.
  if (!realTime) {
    param.sched_priority = 0;
    normalResult = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  }

  record.mmcssRegistered = realTime ? 1 : 0;
  record.mmcssRegisterError = fifoResult;
  record.mmcssPriorityHigh = realTime ? 1 : 0;
  record.fallbackPriorityAttempted = realTime ? 0 : 1;
  record.fallbackPriorityOk = !realTime && normalResult == 0 ? 1 : 0;
  record.fallbackPriorityError = normalResult;
  record.threadPriority = realTime ? wanted.priority : 0;

  TW_LOG(1, 1) << "[DIAG] CoreThreadPriority callbackPolicy=" << SchedulingPolicyName(callback.policy)
               << " callbackPriority=" << callback.priority << " callbackThread=" << callbackThread
               << " hostApiType=" << (server ? server->streamHostApiType.load() : -1)
               << " corePolicy=" << SchedulingPolicyName(realTime ? SCHED_FIFO : SCHED_OTHER)
               << " corePriority=" << (realTime ? wanted.priority : 0)
               << " result=" << (realTime ? 0 : fifoResult != 0 ? fifoResult : normalResult) << '\n';
  return true;
}

}  // namespace tw
