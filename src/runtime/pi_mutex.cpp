#include "runtime/pi_mutex.h"

#include <cerrno>
#include <system_error>

namespace tw {

PiMutex::PiMutex(CoreWait wait, bool recursive) : wait_(wait) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  inheritsPriority_ = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0;
  if (pthread_mutex_init(&mutex_, &attributes) != 0 && inheritsPriority_) {
    // A kernel without priority-inheritance futexes: the lock still works, without the boost.
    inheritsPriority_ = false;
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_NONE);
    pthread_mutex_init(&mutex_, &attributes);
  }
  pthread_mutexattr_destroy(&attributes);
}

// The lock is left as it is rather than destroyed: the C library's mutexes hold nothing to free,
// and a process-wide lock that an exit handler takes after static destruction must still work,
// as the standard library's own mutexes do.
PiMutex::~PiMutex() = default;

void PiMutex::lock() {
  // The free lock is taken without touching the wait record; only a lock that has to be
  // waited for is worth naming.
  if (pthread_mutex_trylock(&mutex_) == 0) return;
  CoreWaitScope waiting(wait_);
  const int error = pthread_mutex_lock(&mutex_);
  if (error != 0) throw std::system_error(error, std::generic_category(), "PiMutex::lock");
}

bool PiMutex::try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }

void PiMutex::unlock() noexcept { pthread_mutex_unlock(&mutex_); }

}  // namespace tw
