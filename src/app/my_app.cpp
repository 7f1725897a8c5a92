#include "app/my_app.h"

#include "app/runtime_context.h"
#include "app/runtime_ui_hooks.h"

namespace tw {
namespace {

std::atomic<MyApp*> g_appInstance{nullptr};

}  // namespace

std::atomic<int32_t> MyApp::externalCallRefs{0};

MyApp* GetAppInstance() { return g_appInstance.load(std::memory_order_acquire); }
void SetAppInstance(MyApp* app) { g_appInstance.store(app, std::memory_order_release); }

ScopedAppEntry::ScopedAppEntry() {
  for (;;) {
    MyApp* app = GetAppInstance();
    if (!app) return;
    MyApp::externalCallRefs.fetch_add(1, std::memory_order_acq_rel);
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

MyApp::MyApp() {
  timerCallbacks.rehash(8);
  timerCallbacks.max_load_factor(1.0f);
}

MyApp::~MyApp() = default;

void MyApp::PublishUiHooks() {
  RuntimeUiHooks hooks;
  hooks.flushPendingUi = &MyApp::RuntimeFlushPendingUi;
  hooks.requestQuit = &MyApp::RuntimeRequestQuit;
  hooks.isUiThread = &MyApp::RuntimeIsUiThread;
  hooks.dispatcherPost = &MyApp::RuntimeUiDispatcherPost;
  hooks.schedulerSchedule = &MyApp::RuntimeUiSchedulerSchedule;
  PublishRuntimeUiHooks(hooks);
}

void MyApp::UpdateRuntimeContext(MyApp* holder, bool published) {
  RuntimeContext context;
  if (holder) {
    context.published = published;
    context.shuttingDown = holder->shuttingDown.load(std::memory_order_acquire);
  } else {
    context.shuttingDown = IsAppShuttingDown();
  }
  PublishRuntimeContext(context);
}

void MyApp::OnStartupTimerTick() {}

}  // namespace tw
