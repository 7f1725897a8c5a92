// MyApp's dispatcher: posted callables, one-shot delayed callables, quit and flush on the UI
// thread's GLib loop.
#include <utility>

#include "app/my_app.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"

namespace tw {
namespace {

// Work reaches the UI thread by two routes. An immediate callable goes into postedCallbacks and is
// followed by a wake; a delayed one goes into timerCallbacks under a fresh id and is followed by a
// timer. The loop then calls HandleDispatcherWake or HandleDispatcherTimer, which take callables
// out under the lock and run them with it released. The static entry points hold a ScopedAppEntry
// while they use the MyApp, so Shutdown can wait for them.
constexpr int kPendingUiFlushRounds = 6;

// Before CreateDispatcher the stored id is the default one, which matches no running thread, so
// the answer is false everywhere.
bool OnUiThreadOf(const MyApp& app) {
  return app.uiThreadId.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// Destroying a callable can run arbitrary destructors; they are guarded like the call itself.
void DestroyGuarded(const char* context, std::function<void()>& fn) {
  try {
    fn = nullptr;
  } catch (const std::exception& e) {
    LogUiException(context, e);
  } catch (...) {
    LogUnknownUiException(context);
  }
}

}  // namespace

bool MyApp::CreateDispatcher() {
  uiThreadId.store(std::this_thread::get_id(), std::memory_order_release);
  // The handlers capture `this`, so the loop must be destroyed before MyApp is deleted; Shutdown
  // keeps that order.
  return runLoop.Create([this] { HandleDispatcherWake(); },
                        [this](uint64_t id) { HandleDispatcherTimer(id); },
                        [](const char* context, std::exception_ptr error) {
                          LogUiExceptionPtr(context, error);
                        });
}

void MyApp::DestroyDispatcher() { runLoop.Destroy(); }

void MyApp::RuntimeUiDispatcherPost(std::function<void()> fn) {
  if (!fn || !IsRuntimePublished()) return;
  ScopedAppEntry entry;
  MyApp* app = entry.app();
  if (!app || !app->runLoop.IsCreated() || app->shuttingDown.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(app->postedMutex);
    // Tested again under the lock: Shutdown sets the flag before it empties the queue under this
    // mutex, so a callable is either discarded there or refused here, and none is left behind.
    if (app->shuttingDown.load(std::memory_order_acquire)) return;
    app->postedCallbacks.push_back([fn = std::move(fn)]() {
      if (IsRuntimePublished()) fn();
    });
  }
  app->runLoop.PostWake();
}

// Works on the registered instance, not on `this`, so a call during teardown is counted or finds
// null.
void MyApp::PostUiCallback(std::function<void()> fn) {
  if (!fn) return;
  ScopedAppEntry entry;
  MyApp* app = entry.app();
  if (!app || !app->runLoop.IsCreated() || app->shuttingDown.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(app->postedMutex);
    if (app->shuttingDown.load(std::memory_order_acquire)) return;
    app->postedCallbacks.push_back(std::move(fn));
  }
  app->runLoop.PostWake();
}

void MyApp::StartDelayedCallback_(int delayMs, std::function<void()> callable) {
  uint64_t id = 0;
  // fetch_add returns the old value, so the first id is 2 and the start-up tick's id is not handed
  // out.
  do {
    id = static_cast<uint64_t>(nextTimerId.fetch_add(1, std::memory_order_relaxed));
  } while (id == 0);
  {
    std::lock_guard lock(timerMutex);
    if (shuttingDown.load(std::memory_order_acquire)) return;
    // Stored before the timer starts, so that a firing timer finds its callable.
    timerCallbacks[id] = std::move(callable);
  }
  // Without the lower bound a negative delay would wrap: -5 would become 4294967291 ms instead of
  // 1.
  uint32_t interval = delayMs < 2 ? 1u : static_cast<uint32_t>(delayMs);
  if (!runLoop.StartTimer(id, interval, false)) {
    // Declared outside the lock's scope so that the captures are destroyed after timerMutex is
    // released; their destructors may schedule again.
    std::function<void()> dropped;
    {
      std::lock_guard lock(timerMutex);
      auto it = timerCallbacks.find(id);
      if (it != timerCallbacks.end()) {
        dropped = std::move(it->second);
        timerCallbacks.erase(it);
      }
    }
  }
}

void MyApp::RuntimeUiSchedulerSchedule(int delayMs, std::function<void()> fn) {
  if (!fn || !IsRuntimePublished()) return;
  {
    ScopedAppEntry entry;
    MyApp* app = entry.app();
    if (!app || !app->runLoop.IsCreated() || app->shuttingDown.load(std::memory_order_acquire)) {
      return;
    }
    if (OnUiThreadOf(*app)) {
      app->StartDelayedCallback_(delayMs, [fn = std::move(fn)]() {
        if (IsRuntimePublished()) fn();
      });
      return;
    }
  }
  // From another thread the timer is started by the UI thread itself.
  RuntimeUiDispatcherPost([delayMs, fn = std::move(fn)]() mutable {
    // On the UI thread this second call takes the direct branch above, so there is just one hop.
    RuntimeUiSchedulerSchedule(delayMs, std::move(fn));
  });
}

void MyApp::ScheduleUiCallback(int delayMs, std::function<void()> fn) {
  if (!fn) return;
  {
    ScopedAppEntry entry;
    MyApp* app = entry.app();
    if (!app || !app->runLoop.IsCreated() || app->shuttingDown.load(std::memory_order_acquire)) {
      return;
    }
    if (OnUiThreadOf(*app)) {
      app->StartDelayedCallback_(delayMs, std::move(fn));
      return;
    }
  }
  PostUiCallback([delayMs, fn = std::move(fn)]() mutable {
    if (MyApp* app = GetAppInstance()) app->ScheduleUiCallback(delayMs, std::move(fn));
  });
}

// Also false on the UI thread itself once Shutdown has cleared the instance.
bool MyApp::RuntimeIsUiThread() {
  ScopedAppEntry entry;
  return entry.app() && OnUiThreadOf(*entry.app());
}

void MyApp::RuntimeRequestQuit() {
  if (!IsRuntimePublished()) return;
  ScopedAppEntry entry;
  MyApp* app = entry.app();
  if (!app || !app->runLoop.IsCreated()) return;
  if (OnUiThreadOf(*app)) {
    app->runLoop.Quit(0);
  } else {
    app->runLoop.PostQuitRequest();
  }
}

void MyApp::RuntimeFlushPendingUi() {
  if (!IsRuntimePublished()) return;
  ScopedAppEntry entry;
  MyApp* app = entry.app();
  // The flush dispatches the calling thread's loop; only the UI thread owns it.
  if (!app || !OnUiThreadOf(*app)) return;
  app->runLoop.FlushPending(kPendingUiFlushRounds);
}

void MyApp::HandleDispatcherWake() {
  if (shuttingDown.load(std::memory_order_acquire)) return;  // Shutdown discards the queue
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(postedMutex);
    // Takes the whole queue at once. With A and B queued, if A posts C, this batch runs A and B,
    // and C waits for its own wake, so a callable that reposts itself cannot hold this loop
    // forever.
    batch.swap(postedCallbacks);
  }
  while (!batch.empty()) {
    std::function<void()> fn = std::move(batch.front());
    batch.pop_front();
    RunGuardedUi("posted UI callback", fn);
    DestroyGuarded("posted UI callback", fn);
  }
}

void MyApp::HandleDispatcherTimer(uint64_t timerId) {
  if (shuttingDown.load(std::memory_order_acquire)) {
    // The callable stays in timerCallbacks, where Shutdown destroys it.
    runLoop.KillTimer(timerId);
    return;
  }
  if (timerId == kStartupTimerId) {
    // This timer repeats, so it is not killed here; OnStartupTimerTick ends it.
    RunGuardedUi("plugin scan timer", [this] { OnStartupTimerTick(); });
    return;
  }
  std::function<void()> fn;
  {
    std::lock_guard lock(timerMutex);
    auto it = timerCallbacks.find(timerId);
    if (it != timerCallbacks.end()) {
      fn = std::move(it->second);
      timerCallbacks.erase(it);
    }
  }
  // Entry and timer are both gone before fn runs, so fn can flush the UI without being started a
  // second time.
  runLoop.KillTimer(timerId);
  if (!fn) return;
  RunGuardedUi("scheduled UI callback", fn);
  DestroyGuarded("scheduled UI callback", fn);
}

}  // namespace tw
