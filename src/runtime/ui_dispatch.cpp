#include "runtime/ui_dispatch.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "runtime/web_request_ticket.h"

namespace tw {
namespace {

// Written by the main window on the UI thread, read by IsUiThread on any thread.
std::atomic<bool> g_mainWindowExists{false};
std::atomic<std::thread::id> g_mainWindowThread{};

// Runs fn only while the hook version it was handed with is current and the runtime is up, as
// the request that was being answered when it was queued.
std::function<void()> WrapWithVersion(int64_t version, std::function<void()> fn,
                                      std::shared_ptr<QueuedWebRequest> request) {
  return [version, fn = std::move(fn), request = std::move(request)]() {
    if (GetRuntimeUiHooksVersion() == version && IsRuntimePublished()) QueuedWebRequest::Run(request, fn);
  };
}

}  // namespace

void PostToUi(std::function<void()> fn) {
  if (!fn) return;
  // Held from here on, so that a call that cannot even be queued drops its request too.
  std::shared_ptr<QueuedWebRequest> request = QueuedWebRequest::HoldCurrent();
  if (!IsRuntimePublished()) return;
  RuntimeUiHooks hooks;
  int64_t version = 0;
  SnapshotRuntimeUiHooks(hooks, version);
  if (hooks.isUiThread && hooks.isUiThread()) {
    if (GetRuntimeUiHooksVersion() != version || !IsRuntimePublished()) return;
    if (request) {
      QueuedWebRequest::Run(request, fn);
    } else {
      fn();
    }
    return;
  }
  if (hooks.dispatcherPost) hooks.dispatcherPost(WrapWithVersion(version, std::move(fn), std::move(request)));
}

void ScheduleUiCall(int delayMs, std::function<void()> fn) {
  if (!fn) return;
  std::shared_ptr<QueuedWebRequest> request = QueuedWebRequest::HoldCurrent();
  if (!IsRuntimePublished()) return;
  RuntimeUiHooks hooks;
  int64_t version = 0;
  SnapshotRuntimeUiHooks(hooks, version);
  if (hooks.schedulerSchedule) {
    hooks.schedulerSchedule(delayMs, WrapWithVersion(version, std::move(fn), std::move(request)));
  }
}

bool IsUiThread() {
  if (auto hook = GetIsUiThreadHook(); hook && hook()) return true;
  return g_mainWindowExists.load(std::memory_order_acquire) &&
         g_mainWindowThread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void NoteMainWindowCreatedOnThisThread() {
  g_mainWindowThread.store(std::this_thread::get_id(), std::memory_order_release);
  g_mainWindowExists.store(true, std::memory_order_release);
}

void NoteMainWindowDestroyed() { g_mainWindowExists.store(false, std::memory_order_release); }

void LogUiException(const char* context, const std::exception& error) {
  TW_LOG(1, 1) << "[DIAG] GuiException context=" << (context ? context : "") << " message="
               << error.what() << '\n';
}

void LogUnknownUiException(const char* context) {
  TW_LOG(1, 1) << "[DIAG] GuiException context=" << (context ? context : "")
               << " message=unknown\n";
}

void LogUiExceptionPtr(const char* context, std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    LogUiException(context, e);
  } catch (...) {
    LogUnknownUiException(context);
  }
}

void RunGuardedUi(const char* context, const std::function<void()>& fn) {
  try {
    if (fn) fn();
  } catch (const std::exception& e) {
    LogUiException(context, e);
  } catch (...) {
    LogUnknownUiException(context);
  }
}

}  // namespace tw
