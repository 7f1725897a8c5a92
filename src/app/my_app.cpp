/*
 * Owns the application object and controls how other code reaches it. RunApplication creates the
 * object, publishes its pointer, runs it and cleans up on both normal and exceptional exits. The
 * splash hooks are static functions that may be called when no application exists, so they check
 * that the runtime is published and then enter through ScopedAppEntry, which counts the callers
 * holding the pointer.
 */
#include "app/my_app.h"

#include "app/crash_report.h"
#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "runtime/ui_dispatch.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "plugins/plugin_library_service.h"
#include "session/song/song.h"

namespace tw {
namespace {

std::atomic<MyApp*> g_appInstance{nullptr};
// The object RunApplication made; Shutdown deletes it. UI thread.
std::unique_ptr<MyApp> g_ownedApp;

}  // namespace

std::atomic<int32_t> MyApp::externalCallRefs{0};

MyApp* GetAppInstance() { return g_appInstance.load(std::memory_order_acquire); }
void SetAppInstance(MyApp* app) { g_appInstance.store(app, std::memory_order_release); }

bool DeleteOwnedAppInstance(MyApp* app) {
  // Only the object made by RunApplication is deleted here; for null or any other instance the
  // caller gets false and nothing changes.
  if (!app || g_ownedApp.get() != app) return false;
  g_ownedApp.reset();
  return true;
}

ScopedAppEntry::ScopedAppEntry() {
  for (;;) {
    MyApp* app = GetAppInstance();
    if (!app) return;
    MyApp::externalCallRefs.fetch_add(1, std::memory_order_acq_rel);
    // The pointer is read again after the count is raised. If the instance changed in between, the
    // count is taken back and the loop tries the new one, or ends empty when there is none.
    if (GetAppInstance() == app) {
      app_ = app;
      return;
    }
    MyApp::externalCallRefs.fetch_sub(1, std::memory_order_acq_rel);
  }
}

ScopedAppEntry::~ScopedAppEntry() {
  if (app_) MyApp::externalCallRefs.fetch_sub(1, std::memory_order_acq_rel);
}

MyApp::MyApp()
    : audioServer(AudioServer::instance()), pluginLibrary(&PluginLibraryService::instance()) {
  // Eight buckets at a load factor of one take eight timers before the table has to grow.
  timerCallbacks.rehash(8);
  timerCallbacks.max_load_factor(1.0f);
}

MyApp::~MyApp() {
  // Callables are destroyed unrun; a core thread still owned here is deleted with MyApp.
  postedCallbacks.clear();
  timerCallbacks.clear();
  song.reset();
  coreThread.reset();
}

void MyApp::PublishUiHooks() {
  RuntimeUiHooks hooks;
  hooks.splashProgressTick = &MyApp::RuntimeSplashProgressTick;
  hooks.setSplashStatus = &MyApp::RuntimeSplashSetStatus;
  hooks.setSplashAllowClose = &MyApp::RuntimeSplashSetAllowClose;
  hooks.closeSplash = &MyApp::RuntimeSplashClose;
  hooks.flushPendingUi = &MyApp::RuntimeFlushPendingUi;
  hooks.requestQuit = &MyApp::RuntimeRequestQuit;
  hooks.emergencyStop = &EmergencyStopAudioHook;
  hooks.isUiThread = &MyApp::RuntimeIsUiThread;
  hooks.dispatcherPost = &MyApp::RuntimeUiDispatcherPost;
  hooks.schedulerSchedule = &MyApp::RuntimeUiSchedulerSchedule;
  PublishRuntimeUiHooks(hooks);
}

void MyApp::UpdateRuntimeContext(MyApp* holder, bool published) {
  RuntimeContext context;
  if (holder) {
    context.song = holder->song.get();
    context.coreThread = holder->coreThread.get();
    context.pluginLibrary = holder->pluginLibrary;
    context.published = published;
    context.shuttingDown = holder->shuttingDown.load(std::memory_order_acquire);
  } else {
    // With no holder the pointers keep their defaults and only the shutdown state is carried over.
    context.shuttingDown = IsAppShuttingDown();
  }
  PublishRuntimeContext(context);
}

// ---- Splash ---------------------------------------------------------------------------------

void MyApp::CreateSplashWindow() { splash.create(); }

void MyApp::SetSplashProgress(const std::string& status, const std::string& detail,
                              int32_t index, int32_t total, bool indeterminate) {
  splash.setProgress(status, detail, index, total, indeterminate);
}

void MyApp::RuntimeSplashProgressTick() {
  if (!IsRuntimePublished()) return;
  ScopedAppEntry entry;
  if (entry) entry.app()->splash.progressTick();
}

void MyApp::RuntimeSplashSetStatus(const char* utf8Text) {
  if (!IsRuntimePublished()) return;
  ScopedAppEntry entry;
  if (entry) entry.app()->splash.setHookStatus(utf8Text);
}

void MyApp::RuntimeSplashSetAllowClose(bool allow) {
  if (!IsRuntimePublished()) return;
  ScopedAppEntry entry;
  if (entry) entry.app()->splash.setAllowClose(allow);
}

void MyApp::RuntimeSplashClose() {
  if (!IsRuntimePublished()) return;
  ScopedAppEntry entry;
  if (entry) entry.app()->splash.close();
}

// ---- Run step -------------------------------------------------------------------------------

int RunApplication() {
  g_ownedApp = std::make_unique<MyApp>();
  SetAppInstance(g_ownedApp.get());
  auto cleanUp = [] {
    // The instance is withdrawn first, so that new entries find no application while it is being
    // destroyed.
    SetAppInstance(nullptr);
    // The object may already be gone, since DeleteOwnedAppInstance can delete it during the run.
    if (g_ownedApp) {
      g_ownedApp->instanceMarker.Close();
      g_ownedApp.reset();
    }
    StopLogWriter();
  };
  int code = -1;
  try {
    code = g_ownedApp->Run();
  } catch (const std::exception& e) {
    // Written before the clean-up, so the report comes first even if destroying the application
    // fails.
    WriteEscapedExceptionReport();
    LogUiException("run step", e);
    cleanUp();
    throw;
  } catch (...) {
    WriteEscapedExceptionReport();
    LogUnknownUiException("run step");
    cleanUp();
    throw;
  }
  cleanUp();
  return code;
}

int RunGuardedApplication() {
  // Catching everything here keeps the rethrown exception from reaching the terminate handler, so
  // the process can exit normally with code 1.
  try {
    return RunApplication();
  } catch (...) {
    // Reported and cleaned up by the run step on its way out; the exit-time handler stops audio.
    return 1;
  }
}

}  // namespace tw
