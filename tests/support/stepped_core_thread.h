#pragma once
// The core thread as the program runs it, its passes run one at a time by the caller: a run of
// the loop (the CoreLoop, which holds the undo and redo history) lasts from a start to a stop,
// as one run of the real thread does. Published as the runtime's core thread, it is stopped
// whenever the program stops its core (a session rebuilt, a project loaded or made new), so the
// history ends before the session objects it keeps are freed, never after. Header-only and free
// of GoogleTest, so the fuzz harnesses use it too. Test thread only.
#include <memory>

#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "runtime/core_thread_control.h"

namespace tw::test {

class SteppedCoreThread final : public CoreThreadControl {
 public:
  // Starts a run on `core`, a CoreThread whose own thread is never started.
  explicit SteppedCoreThread(CoreThread& core) : core_(core) { resumePreservingDeferredState(); }
  ~SteppedCoreThread() { stop(); }
  SteppedCoreThread(const SteppedCoreThread&) = delete;
  SteppedCoreThread& operator=(const SteppedCoreThread&) = delete;

  bool isRunning() const override { return loop_ != nullptr; }
  // Ends the run, its history with it, then clears the core's deferred work, as the real
  // thread's stop does once the thread has left its loop.
  void stop() override {
    loop_.reset();
    core_.stop();
  }
  // Starts a new run (with an empty history) unless one runs; deferred work is kept.
  bool resumePreservingDeferredState() override {
    if (loop_) return true;
    core_.preparedProjectRestoreLayers.clear();
    loop_ = std::make_unique<CoreLoop>(core_);
    return true;
  }
  void setPendingProjectRestorePrepared() override { core_.setPendingProjectRestorePrepared(); }
  Song* song() const override { return core_.song(); }
  bool historyHoldsMaterial() const override { return core_.historyHoldsMaterial(); }

  // The current run's loop; null while stopped (the program runs no pass then).
  CoreLoop* loop() { return loop_.get(); }

 private:
  CoreThread& core_;
  std::unique_ptr<CoreLoop> loop_;
};

}  // namespace tw::test
