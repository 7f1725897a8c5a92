#pragma once
// Stops the running core thread for a scope (a project reset) and restarts it afterwards,
// keeping its deferred work. UI thread.
namespace tw {

class CoreThreadControl;

class ScopedCoreThreadStop {
 public:
  // Stops the runtime's core thread when one exists and runs.
  ScopedCoreThreadStop();
  // Restarts it (keeping deferred state) when it was running.
  ~ScopedCoreThreadStop();
  ScopedCoreThreadStop(const ScopedCoreThreadStop&) = delete;
  ScopedCoreThreadStop& operator=(const ScopedCoreThreadStop&) = delete;

  bool wasRunning() const { return wasRunning_; }

 private:
  CoreThreadControl* coreThread_ = nullptr;
  bool wasRunning_ = false;
};

}  // namespace tw
