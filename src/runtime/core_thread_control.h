#pragma once
// What the layers below the core thread may ask of it, so that they reach the running core thread
// through the runtime context without depending on it.

namespace tw {

class Song;

class CoreThreadControl {
 public:
  // Whether the loop is meant to run. Any thread.
  virtual bool isRunning() const = 0;
  // Asks the loop to leave and waits for it. UI thread.
  virtual void stop() = 0;
  // Starts (or restarts) the loop without dropping deferred work; false (logged) when the
  // thread could not be started. UI thread.
  virtual bool resumePreservingDeferredState() = 0;
  // Marks that project-restore work was prepared before the start. UI thread.
  virtual void setPendingProjectRestorePrepared() = 0;
  // The Song the thread serves. Any thread.
  virtual Song* song() const = 0;
  // Set while the undo or redo history keeps material that undo or redo could bring back.
  // Any thread.
  virtual bool historyHoldsMaterial() const = 0;

 protected:
  ~CoreThreadControl() = default;
};

}  // namespace tw
