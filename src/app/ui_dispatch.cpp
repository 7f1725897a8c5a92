/*
 * Carries calls to the UI thread through the installed runtime hooks and logs exceptions that UI
 * code throws. A post takes a snapshot of the hooks with their version, and the call runs only if
 * that version is still current and the runtime still published. Calls that fail these checks are
 * dropped without notice, so callers must not wait for them.
 */
#include "app/ui_dispatch.h"

#include <cstdint>
#include <utility>

#include "app/log.h"
#include "app/runtime_context.h"
#include "app/runtime_ui_hooks.h"
#include "ui/main_shell_window.h"

namespace tw {
namespace {

// Runs fn only while the hook version it was handed with is current and the runtime is up.
std::function<void()> WrapWithVersion(int64_t version, std::function<void()> fn) {
  return [version, fn = std::move(fn)]() {
    // Checked when the call runs, not when it was queued, so work queued for earlier hooks does
    // nothing once they are replaced.
    if (GetRuntimeUiHooksVersion() == version && IsRuntimePublished()) fn();
  };
}

}  // namespace

void PostToUi(std::function<void()> fn) {
  if (!fn || !IsRuntimePublished()) return;
  RuntimeUiHooks hooks;
  int64_t version = 0;
  SnapshotRuntimeUiHooks(hooks, version);
  if (hooks.isUiThread && hooks.isUiThread()) {
    // Already on the UI thread, fn runs before PostToUi returns. The version is compared again
    // because the hooks may have changed since the snapshot.
    if (GetRuntimeUiHooksVersion() == version && IsRuntimePublished()) fn();
    return;
  }
  if (hooks.dispatcherPost) hooks.dispatcherPost(WrapWithVersion(version, std::move(fn)));
}

void ScheduleUiCall(int delayMs, std::function<void()> fn) {
  if (!fn || !IsRuntimePublished()) return;
  RuntimeUiHooks hooks;
  int64_t version = 0;
  SnapshotRuntimeUiHooks(hooks, version);
  // Goes through the scheduler even on the UI thread; without a scheduler hook the call is
  // dropped.
  if (hooks.schedulerSchedule) {
    hooks.schedulerSchedule(delayMs, WrapWithVersion(version, std::move(fn)));
  }
}

bool IsUiThread() {
  if (auto hook = GetIsUiThreadHook(); hook && hook()) return true;
  // Reached when the hook is missing or says no: the thread of the main shell window counts as the
  // UI thread too, once that window exists.
  return GetMainShellWindowHandle() != nullptr && IsMainShellWindowOnCurrentThread();
}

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
    // Rethrowing is the way to get at the type behind an exception_ptr. A null pointer logs
    // nothing.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    LogUiException(context, e);
  } catch (...) {
    LogUnknownUiException(context);
  }
}

// Exceptions from fn end here as a log line, so the caller goes on as if fn had returned; an empty
// fn is skipped.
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
