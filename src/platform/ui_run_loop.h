#pragma once
// The UI thread's event loop: GLib's default main context, with one wake-up source that runs the
// posted batch, one GLib timeout source per timer id, and a quit that leaves the loop with an
// exit code. GTK and WebKitGTK dispatch on the same context; no display is needed.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <unordered_map>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace tw::platform {

class UiRunLoop {
 public:
  using WakeHandler = std::function<void()>;
  using TimerHandler = std::function<void(uint64_t timerId)>;
  // Receives an exception that escaped a handler, with the dispatch context ("main loop" while
  // Run dispatches, "pending UI flush" while FlushPending does). It must not throw.
  using ExceptionReporter = std::function<void(const char* context, std::exception_ptr error)>;

  UiRunLoop() = default;
  ~UiRunLoop();
  UiRunLoop(const UiRunLoop&) = delete;
  UiRunLoop& operator=(const UiRunLoop&) = delete;

  // Takes ownership of the default main context for the calling thread (which becomes the loop's
  // thread) and attaches the wake-up and quit sources. False when another thread owns the
  // context or the loop already exists. UI thread.
  bool Create(WakeHandler onWake, TimerHandler onTimer, ExceptionReporter onException);
  // Removes every source, stops every timer and releases the context. UI thread.
  void Destroy();
  // True between Create and Destroy. Any thread.
  bool IsCreated() const { return created_.load(std::memory_order_acquire); }

  // Asks the loop to call the wake handler once on its thread; several requests before it runs
  // give one call. Does nothing when the loop does not exist. Any thread.
  void PostWake();
  // Asks the loop to quit with code 0 once its thread handles the request. Any thread.
  void PostQuitRequest();
  // The same from a signal handler: only async-signal-safe calls. Does nothing while no loop
  // exists.
  static void PostQuitRequestFromSignalHandler();

  // Starts (or restarts) timer `timerId`: the timer handler runs after intervalMs (at least 1)
  // and then every intervalMs when repeating; a one-shot timer is removed before its handler
  // runs. False when the loop does not exist. UI thread.
  bool StartTimer(uint64_t timerId, uint32_t intervalMs, bool repeating);
  // Stops a timer; an unknown id is ignored. UI thread.
  void KillTimer(uint64_t timerId);
  // Stops every timer. UI thread.
  void KillAllTimers();
  bool HasTimer(uint64_t timerId) const;

  // Makes Run return exitCode once the current dispatch ends (the last code wins). UI thread.
  void Quit(int exitCode);
  bool IsQuitPending() const { return quitPending_; }
  // Dispatches until a quit arrives and returns its code, consuming the quit; -1 when the loop
  // does not exist. UI thread.
  int Run();
  // Dispatches what is ready now, up to `rounds` rounds, each until nothing is ready (bounded).
  // A pending quit stops the flush at once and stays pending; returns true then. UI thread.
  bool FlushPending(int rounds);

  // Runs the handler inside a guard that hands any escaping exception to the reporter.
  void InvokeGuarded(const std::function<void()>& fn);

 private:
  friend struct UiRunLoopAccess;
  void DispatchWake_();
  void DispatchSignalQuit_();
  bool DispatchTimer_(uint64_t timerId, GSource* source, bool repeating);

  GMainContext* context_ = nullptr;
  GSource* wakeSource_ = nullptr;
  GSource* signalSource_ = nullptr;
  int signalFd_ = -1;
  std::atomic<bool> created_{false};
  // Written by any thread, cleared by the loop's thread when it dispatches.
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> quitRequestPending_{false};
  // Loop thread only.
  bool quitPending_ = false;
  int quitCode_ = 0;
  const char* dispatchContext_ = "main loop";
  std::unordered_map<uint64_t, GSource*> timers_;
  WakeHandler onWake_;
  TimerHandler onTimer_;
  ExceptionReporter onException_;
};

}  // namespace tw::platform
