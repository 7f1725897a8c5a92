// The ordered teardown and its watchdog.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "runtime/log.h"
#include "runtime/log_as.h"
#include "app/my_app.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "core/loop/core_thread.h"
#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "engine/port_audio_startup.h"
#include "persistence/project_recovery.h"
#include "plugins/plugin_editor_shutdown.h"
#include "plugins/plugin_library_service.h"
#include "session/song/song.h"
#include "ui/host/main_shell_web_view.h"
#include "ui/host/main_shell_window.h"
#include "ui/host/navigation_guard.h"

namespace tw {
namespace {

constexpr int kShutdownFlushRounds = 8;
constexpr auto kFlushPause = std::chrono::milliseconds(12);
constexpr auto kExternalCallWait = std::chrono::milliseconds(2500);
constexpr auto kWatchdogDelay = std::chrono::milliseconds(7000);

// Set after MyApp is deleted; the watchdog only reads it.
std::atomic<bool> g_teardownFinished{false};

void ShutdownWatchdogMain() {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + kWatchdogDelay);
  if (g_teardownFinished.load(std::memory_order_acquire)) return;
  static const char kLine[] =
      "[SHUTDOWN][WATCHDOG] forcing process exit after stalled native/plugin teardown\n";
  ssize_t ignored = ::write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
  (void)ignored;
  ::_exit(0);
}

// Waits up to 2.5 s for the calls still inside MyApp to leave; a timeout is logged and the
// teardown goes on.
void WaitForExternalCalls(const std::atomic<int32_t>& externalCallRefs) {
  const auto waitStart = std::chrono::steady_clock::now();
  for (;;) {
    const int32_t refs = externalCallRefs.load(std::memory_order_acquire);
    if (refs == 0) break;
    const auto elapsed = std::chrono::steady_clock::now() - waitStart;
    if (elapsed > kExternalCallWait) {
      TW_LOG_AS("Shutdown", 1, 1) << "[SHUTDOWN][WARN] externalCallRefs wait timeout refs=" << refs
                                  << " elapsedMs="
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                  << '\n';
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool IsTeardownFinished() { return g_teardownFinished.load(std::memory_order_acquire); }

int MyApp::Shutdown() {
  // 1-4. From here on new callables are refused.
  TW_LOG(2, 2) << "[SHUTDOWN] begin\n";
  shuttingDown.store(true, std::memory_order_release);
  // A save queued just before the quit is finished and committed first: the recovery storage
  // is cleared only once the saved project is really on disk.
  if (song) song->finish_pending_project_save();
  // A session with unsaved changes keeps its checkpoint: a termination signal ends the process
  // this way without the close prompt, and the next start offers it.
  if (!song || song->editRevision.load() == song->savedRevision) ClearProjectRecoveryStorage("clean_shutdown");
  UpdateRuntimeContext(this, true);
  SendAppLifecycleToWebView();

  // 5. Let the page and pending work see the close.
  for (int round = 0; round < kShutdownFlushRounds; ++round) {
    RuntimeFlushPendingUi();
    std::this_thread::sleep_for(kFlushPause);
  }

  // 6-7. Audio first, then the watchdog over the rest of the teardown.
  TW_LOG(2, 2) << "[SHUTDOWN] pause audio before teardown\n";
  audioServer->pause_engine(false);
  g_teardownFinished.store(false, std::memory_order_release);
  try {
    std::thread(ShutdownWatchdogMain).detach();
  } catch (const std::system_error&) {
    // Without a watchdog the teardown goes on unguarded.
  }

  // 8. Plug-in editors while the runtime still answers their hooks.
  TW_LOG(2, 2) << "[SHUTDOWN] close plugin editors before UI runtime unpublish\n";
  CloseAllPluginEditorWindowsForShutdown();
  RuntimeFlushPendingUi();

  // 9-10. No hook can enter MyApp any more; wait for the calls already inside.
  UpdateRuntimeContext(this, false);
  SetAppInstance(nullptr);
  WaitForExternalCalls(externalCallRefs);

  // 11. Cancel every version-checked callable still in flight.
  PublishRuntimeContext(RuntimeContext{nullptr, nullptr, nullptr, false, true});
  BumpRuntimeUiHooksVersion();

  // 12-13. Queued and delayed callables are destroyed without running.
  std::deque<std::function<void()>> discarded;
  {
    std::lock_guard lock(postedMutex);
    discarded.swap(postedCallbacks);
  }
  discarded.clear();
  runLoop.KillTimer(kStartupTimerId);
  std::unordered_map<uint64_t, std::function<void()>> timers;
  {
    std::lock_guard lock(timerMutex);
    for (const auto& entry : timerCallbacks) runLoop.KillTimer(entry.first);
    timers.swap(timerCallbacks);
  }
  timers.clear();

  // 14-17. Threads before the objects they use.
  pluginLibrary->joinScanThread();
  // A quit during the plug-in scan can come before the device library's early start-up ended.
  WaitForPortAudioInitialization();
  if (coreThread) {
    coreThread->requestStop();
    coreThread->join();
    coreThread.reset();
  }
  audioServer->stop_audio();
  DestroyUiBuses();

  // 18-19.
  audioServer->setSong(nullptr);
  song.reset();
  ClearRuntimeUiHooks();
  ClearRuntimeContext();

  // 20-23. Windows, the dispatcher and the marker.
  DestroyMainShellWindowForShutdown();
  splash.release();
  DestroyDispatcher();
  instanceMarker.Close();
  oleInitialized = false;
  comInitialized = false;

  // 24.
  DeleteOwnedAppInstance(this);  // `this` may be gone from here on
  g_teardownFinished.store(true, std::memory_order_release);
  return 0;
}

}  // namespace tw
