#pragma once
// The application object: owns the UI thread's dispatcher (posted and delayed callbacks on the
// GLib loop), publishes the runtime context and the UI hooks, and runs start-up and the ordered
// shutdown. Exactly one exists; other modules reach it only through the hooks.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/splash_window.h"
#include "runtime/pi_mutex.h"
#include "persistence/project_recovery.h"
#include "platform/single_instance.h"
#include "platform/ui_run_loop.h"

namespace tw {

class AudioServer;
class CoreThread;
class PluginLibraryService;
class Song;

class MyApp {
 public:
  // Takes the process-wide AudioServer and PluginLibraryService; creates nothing else.
  MyApp();
  // Destroys queued and delayed callables unrun, releases its share of the Song and deletes a
  // CoreThread still owned. Closes no handle and destroys no window (Shutdown does that).
  ~MyApp();
  MyApp(const MyApp&) = delete;
  MyApp& operator=(const MyApp&) = delete;

  // ---- Life cycle (UI thread) --------------------------------------------------------------
  // Initialize, then the message loop, then Shutdown. -1 when Initialize fails (Shutdown is not
  // called); otherwise the quit code when not 0, else Shutdown's result. MyApp is deleted by
  // Shutdown, so nothing may touch it after Run returns.
  int Run();
  // First start-up phase. False when the instance marker cannot be made, another instance runs
  // and only one is allowed, or the dispatcher cannot be created.
  bool Initialize();
  // Schedules the recovery tick 2000 ms from now.
  void ScheduleProjectRecoveryTick();
  // The ordered teardown; deletes this MyApp when the process owns it (see RunApplication).
  // Always 0.
  int Shutdown();

  // ---- Splash (UI thread; the hook bodies refuse while the runtime is not published) --------
  void CreateSplashWindow();
  void SetSplashProgress(const std::string& status, const std::string& detail, int32_t index,
                         int32_t total, bool indeterminate);
  static void RuntimeSplashProgressTick();
  static void RuntimeSplashSetStatus(const char* utf8Text);
  static void RuntimeSplashSetAllowClose(bool allow);
  static void RuntimeSplashClose();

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
  // UI thread only unless stated otherwise.
  bool comInitialized = false;
  bool oleInitialized = false;
  void* instanceHandle = nullptr;
  int32_t showCommand = 1;
  // Written once by CreateDispatcher (UI thread); read by any thread.
  std::atomic<std::thread::id> uiThreadId{};
  AudioServer* audioServer = nullptr;             // not owned
  PluginLibraryService* pluginLibrary = nullptr;  // not owned
  std::unique_ptr<CoreThread> coreThread;
  std::shared_ptr<Song> song;
  platform::SingleInstanceMarker instanceMarker;
  // Set by Initialize: no other instance held the marker when this one started.
  bool soleInstance = false;
  platform::UiRunLoop runLoop;  // the dispatcher; UI thread, PostWake from any thread

  PiMutex postedMutex{CoreWait::kOtherMutex};
  std::deque<std::function<void()>> postedCallbacks;  // guarded by postedMutex
  PiMutex timerMutex{CoreWait::kOtherMutex};
  std::unordered_map<uint64_t, std::function<void()>> timerCallbacks;  // guarded by timerMutex
  static constexpr uint64_t kStartupTimerId = 1;  // the start-up tick's timer
  std::atomic<int64_t> nextTimerId{2};  // 0 is skipped, 1 is the start-up tick
  // Written by the UI thread (Shutdown), read by posting threads before and after the locks.
  std::atomic<bool> shuttingDown{false};

  // Calls from other modules currently inside MyApp. Process-wide rather than a member, so a
  // caller that loses the race with Shutdown never touches a deleted object.
  static std::atomic<int32_t> externalCallRefs;

  // The recovery tick's record (UI thread).
  ProjectRecoveryTracking projectRecoveryTracking;
  // The tick's steady clock in ns: a test seam, the steady clock when empty.
  std::function<int64_t()> recoveryClockNs;
  SplashWindow splash;

  // Test seam: false keeps Initialize from installing the process-wide crash and signal
  // handlers, so that start-up can run inside a test process.
  bool installProcessHandlers = true;

 private:
  void StartDelayedCallback_(int delayMs, std::function<void()> callable);
};

// The one application object; null before it exists and from the moment Shutdown tears it
// down. Any thread.
MyApp* GetAppInstance();
void SetAppInstance(MyApp* app);

// Second start-up phase (after the plug-in scan): core thread, audio configuration, start-up
// session, engine start, main window, recovery tick. Runs once. UI thread.
void FinishStartupDeferred();

// The run step: creates MyApp, runs it and cleans up (marker, MyApp, log writer) also when an
// exception passes; such an exception is first written as the crash report, then rethrown.
// Returns the exit code. UI thread (the thread that entered main).
int RunApplication();
// The run step inside the entry's guard: RunApplication's code, or 1 when an exception escaped
// it. UI thread, from main.
int RunGuardedApplication();

// Deletes app when it is the object RunApplication created; false (nothing deleted) otherwise.
// UI thread.
bool DeleteOwnedAppInstance(MyApp* app);

// The shutdown watchdog's flag: set once teardown finished. Any thread.
bool IsTeardownFinished();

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
