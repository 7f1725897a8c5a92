#pragma once
// The application object: owns the UI thread's dispatcher (posted and delayed callbacks on the
// GLib loop), publishes the runtime context and the UI hooks, and runs start-up and the ordered
// shutdown. Exactly one exists; other modules reach it only through the hooks.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/ui_run_loop.h"

namespace tw {

class MyApp {
 public:
  MyApp();
  ~MyApp();
  MyApp(const MyApp&) = delete;
  MyApp& operator=(const MyApp&) = delete;

  // ---- Dispatcher -------------------------------------------------------------------------
  // Queues fn for the UI thread; it runs only while the runtime is still published. Refused
  // (fn destroyed unrun on the caller's thread) when the runtime is not published, no MyApp
  // exists, the dispatcher is gone or shutdown has begun. Never runs fn inline. Any thread.
  static void RuntimeUiDispatcherPost(std::function<void()> fn);
  // Runs fn once on the UI thread after delayMs (below 2 counts as 1); from another thread the
  // delay starts when the UI thread handles the hop. Refused as RuntimeUiDispatcherPost. Any
  // thread.
  static void RuntimeUiSchedulerSchedule(int delayMs, std::function<void()> fn);
  // True when the calling thread is the thread that ran Initialize. Any thread.
  static bool RuntimeIsUiThread();
  // Ends the message loop with code 0. Any thread.
  static void RuntimeRequestQuit();
  // Dispatches pending UI events now (up to 6 rounds); stops at a pending quit. On another
  // thread than the UI thread it does nothing.
  static void RuntimeFlushPendingUi();

  // The same as the runtime variants for MyApp's own use: no published test and no wrapper.
  // Any thread; refused once shutdown has begun.
  void ScheduleUiCallback(int delayMs, std::function<void()> fn);
  void PostUiCallback(std::function<void()> fn);

  // Loop handlers (UI thread): the wake-up runs every callable posted so far; a timer runs the
  // start-up tick (id 1) or the one-shot delayed callable of that id.
  void HandleDispatcherWake();
  void HandleDispatcherTimer(uint64_t timerId);

  // Records the calling thread as the UI thread and creates the dispatcher loop. False when the
  // loop cannot be created. UI thread.
  bool CreateDispatcher();
  void DestroyDispatcher();

  // Fills the ten hook slots with this application's services and publishes them. UI thread.
  void PublishUiHooks();
  // Publishes the runtime context built from holder (null pointers and published false when
  // holder is null; shuttingDown kept). UI thread.
  static void UpdateRuntimeContext(MyApp* holder, bool published);

  // The start-up tick (timer 1, every 80 ms). UI thread.
  void OnStartupTimerTick();

  // ---- State -------------------------------------------------------------------------------
  // Written once by CreateDispatcher (UI thread); read by any thread.
  std::atomic<std::thread::id> uiThreadId{};
  platform::UiRunLoop runLoop;  // the dispatcher; UI thread, PostWake from any thread

  std::mutex postedMutex;
  std::deque<std::function<void()>> postedCallbacks;  // guarded by postedMutex
  std::mutex timerMutex;
  std::unordered_map<uint64_t, std::function<void()>> timerCallbacks;  // guarded by timerMutex
  std::atomic<int64_t> nextTimerId{2};  // 0 is skipped, 1 is the start-up tick
  // Written by the UI thread (Shutdown), read by posting threads before and after the locks.
  std::atomic<bool> shuttingDown{false};

  // Calls from other modules currently inside MyApp. Process-wide rather than a member, so a
  // caller that loses the race with Shutdown never touches a deleted object.
  static std::atomic<int32_t> externalCallRefs;

 private:
  void StartDelayedCallback_(int delayMs, std::function<void()> callable);
};

// The one application object; null before it exists and from the moment Shutdown tears it
// down. Any thread.
MyApp* GetAppInstance();
void SetAppInstance(MyApp* app);

// Enters MyApp by the counted protocol: holds externalCallRefs while alive. app() is null when
// no MyApp exists.
class ScopedAppEntry {
 public:
  ScopedAppEntry();
  ~ScopedAppEntry();
  ScopedAppEntry(const ScopedAppEntry&) = delete;
  ScopedAppEntry& operator=(const ScopedAppEntry&) = delete;
  MyApp* app() const { return app_; }
  explicit operator bool() const { return app_ != nullptr; }

 private:
  MyApp* app_ = nullptr;
};

}  // namespace tw
