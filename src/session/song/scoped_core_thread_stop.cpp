/*
 * Holds the core thread stopped for an object's lifetime and resumes it only if this object
 * stopped it, so a nested scope leaves the restart to the outer one.
 */
#include "session/song/scoped_core_thread_stop.h"

#include "runtime/core_thread_control.h"
#include "runtime/runtime_context.h"

namespace tw {

ScopedCoreThreadStop::ScopedCoreThreadStop() : coreThread_(GetRuntimeCoreThread()) {
  if (coreThread_ && coreThread_->isRunning()) {
    wasRunning_ = true;
    coreThread_->stop();
  }
}

ScopedCoreThreadStop::~ScopedCoreThreadStop() {
  if (wasRunning_ && coreThread_) coreThread_->resumePreservingDeferredState();
}

}  // namespace tw
