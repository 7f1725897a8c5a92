#include "ui/requests/project_load_request.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/paths.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "session/song/song.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/main_shell_window.h"
#include "ui/host/request_dialog_guard.h"
#include "ui/requests/project_messages.h"
#include "ui/requests/project_transition_prompt.h"
#include "ui/requests/request_readers.h"
#include "ui/publish/session_init_senders.h"
#include "ui/host/web_message_dispatcher.h"

namespace tw {
namespace {

struct LoadRequest {
  GtkWidget* window = nullptr;
  WebViewPtr primary;
  WebViewPtr fallback;
  std::string path;
  SessionInitCallback sendSessionInit;
  uint64_t generation = 0;
  bool skipGate = false;
};

constexpr const char* kOp = "projectLoad";
constexpr const char* kLoading = "Loading project…";

platform::WebView* Target(const LoadRequest& r) { return r.primary ? r.primary.get() : r.fallback.get(); }

void RunDelayedStage(const LoadRequest& r, Song* song) {
  if (!IsMainShellSessionGenerationCurrent(r.generation) || song == nullptr) return;
  platform::WebView* view = r.primary.get();
  TW_LOG(1, 1) << "[DIAG] ProjectLoadDelayedBegin path=" << r.path << '\n';
  // A prompt shown since the load was decided asks about the project it replaces.
  WithdrawProjectTransitionPrompt();
  const bool ok = song->new_project(-1, -1, r.path);
  TW_LOG(1, 1) << "[DIAG] ProjectLoadDelayedAfterNewProject path=" << r.path << " ok=" << (ok ? 1 : 0) << '\n';
  if (!IsMainShellSessionGenerationCurrent(r.generation)) return;
  SendProjectOperationToWebView(view, "load", kLoading, 0.72, true);
  if (ok) {
    if (r.sendSessionInit && IsMainShellSessionGenerationCurrent(r.generation)) {
      r.sendSessionInit(r.fallback.get(), song, true);
    }
    if (!IsMainShellSessionGenerationCurrent(r.generation)) return;
    SendProjectOperationToWebView(view, "load", kLoading, 0.92, true);
    FinalizeProjectLoadAfterDeferredPluginRestores(r.primary, r.path, r.generation, 160, 0);
    TW_LOG(1, 1) << "[DIAG] ProjectLoadDelayedEnd path=" << r.path << '\n';
    return;
  }
  const std::string error = song->lastProjectLoadError;
  SendProjectOperationToWebView(view, "load", error.empty() ? "Failed to load project" : "Project load rejected: " + error,
                                1, false);
  PostWebAckReply(view, "projectLoad",
                  {{"ok", false}, {"filepath", EchoText(r.path)}, {"error", error.empty() ? "loadFailed" : error}});
  TW_LOG(1, 1) << "[DIAG] ProjectLoadRejected path=" << r.path << '\n';
}

void RunFirstStage(const LoadRequest& r) {
  if (!IsMainShellSessionGenerationCurrent(r.generation)) return;
  Song* song = GetRuntimeSong();
  if (song == nullptr) return;
  platform::WebView* view = Target(r);
  if (r.path.empty()) {
    RequestDialogGuard dialog(kOp);
    if (!dialog.held()) return PostDialogBusyReply(view, kOp);
    auto chosen = ShowOpenProjectDialog(GetDefaultProjectDirectory(song));
    if (!chosen) {
      TW_LOG(1, 1) << "[DIAG] ProjectLoadDialogCancelled\n";
      SendProjectOperationToWebView(view, "load", "Project load cancelled", 0, false, true);
      return;
    }
    if (IsMainShellSessionGenerationCurrent(r.generation)) {
      SendProjectLoadSelected(view, *chosen);
      TW_LOG(1, 1) << "[DIAG] ProjectLoadDialogSelected path=" << *chosen << '\n';
    }
    return;
  }
  const bool playing = song->transportRunning.load() || song->is_any_track_recording();
  if (!r.skipGate && (HasUnsavedChanges(song) || playing)) {
    if (SendUnsavedProjectTransitionPrompt(kProjectLoadTransition, r.window, r.primary, r.fallback, song, r.generation,
                                           nlohmann::json(), r.path,
                                           r.sendSessionInit)) {
      TW_LOG(2, 2) << "[DIAG] ProjectLoadAwaitingUnsavedDecision path=" << r.path << '\n';
      return;
    }
    if (playing) {
      TW_LOG(1, 1) << "[DIAG] ProjectLoadCancelled reason=playback_confirmation_unavailable\n";
      SendProjectOperationToWebView(view, "load", "Project load cancelled", 0, false, true);
      PostWebAckReply(view, "projectLoad", {{"ok", false}, {"cancelled", true}, {"reason", "confirmationUnavailable"}});
      return;
    }
    RequestDialogGuard dialog(kOp);
    if (!dialog.held()) return PostDialogBusyReply(view, kOp, {{"filepath", EchoText(r.path)}});
    if (!ConfirmSaveOrDiscardUnsavedChanges(
            r.window, song, "Do you want to save changes to the current project before loading another project?",
            "¿Quieres guardar los cambios del proyecto actual antes de cargar otro proyecto?")) {
      TW_LOG(2, 2) << "[DIAG] ProjectLoadCancelled reason=unsaved_changes_gate\n";
      SendProjectOperationToWebView(view, "load", "Project load cancelled", 0, false, true);
      PostWebAckReply(view, "projectLoad", {{"ok", false}, {"cancelled", true}, {"reason", "unsavedChanges"}});
      return;
    }
  }
  // The load goes ahead: a prompt still open asks about the project it replaces, and is
  // answered before the load's progress shows.
  WithdrawProjectTransitionPrompt();
  TW_LOG(1, 1) << "[DIAG] ProjectLoadScheduled path=" << r.path << '\n';
  SendProjectOperationToWebView(r.primary.get(), "load", kLoading, 0.12, true);
  ScheduleUiCall(250, [r, song]() {
    try {
      RunDelayedStage(r, song);
    } catch (const std::exception& error) {
      SendProjectOperationToWebView(r.primary.get(), "load", kLoading, 1, false);
      TW_LOG(1, 1) << "[DIAG] WebRequestError request=projectLoad(delayed) message=" << error.what() << '\n';
    }
  });
}

}  // namespace

void ExecuteProjectLoadRequest(GtkWidget* window, WebViewPtr primary, WebViewPtr fallback, std::string path,
                               SessionInitCallback sendSessionInit, bool skipGate) {
  if (!PathFits(path)) {
    TW_LOG(1, 1) << "[DIAG] ProjectLoadRefused reason=" << kPathTooLongError << " bytes=" << path.size() << '\n';
    PostWebAckReply(primary ? primary.get() : fallback.get(), "projectLoad",
                    {{"ok", false}, {"error", kPathTooLongError}, {"filepath", EchoText(path)}});
    return;
  }
  LoadRequest request{window,
                      std::move(primary),
                      std::move(fallback),
                      std::move(path),
                      std::move(sendSessionInit),
                      GetMainShellSessionGeneration(),
                      skipGate};
  ScheduleUiCall(0, [request = std::move(request)]() {
    try {
      RunFirstStage(request);
    } catch (const std::exception& error) {
      SendProjectOperationToWebView(request.primary.get(), "load", kLoading, 1, false);
      TW_LOG(1, 1) << "[DIAG] WebRequestError request=projectLoad message=" << error.what() << '\n';
    }
  });
}

void PostMenuCommandToUi() {
  WebViewPtr view = GetMainShellWebView();
  ExecuteProjectLoadRequest(GetMainShellWindowHandle(), view, view, std::string(),
                            [](platform::WebView* webView, Song* song, std::optional<bool> fullReset) {
                              SendMainShellSessionInitAndRefreshSpa(webView, song, fullReset);
                            },
                            false);
}

void FinalizeProjectLoadAfterDeferredPluginRestores(WebViewPtr webView, std::string path, uint64_t generation,
                                                    int attemptsLeft, int quietCount) {
  if (!webView || !IsMainShellSessionGenerationCurrent(generation)) return;
  const bool pending = GetPendingPluginRestoreCount() > 0;
  if (pending) SendProjectOperationToWebView(webView.get(), "load", "Restoring plugins…", 0.92, true);
  const int nextQuiet = pending ? 0 : quietCount + 1;
  if (attemptsLeft > 0 && (pending || quietCount < 2)) {
    ScheduleUiCall(75, [webView, path, generation, attemptsLeft, nextQuiet]() {
      FinalizeProjectLoadAfterDeferredPluginRestores(webView, path, generation, attemptsLeft - 1, nextQuiet);
    });
    return;
  }
  if (pending) {
    TW_LOG(1, 1) << "[DIAG] ProjectLoadTimeout filepath=" << path << " reason=plugin_restore_quiescent_timeout\n";
  }
  SendProjectOperationToWebView(webView.get(), "load", kLoading, 1, false);
  // The load's own reply, then the announcement every page hears.
  PostWebAckReply(webView.get(), "projectLoad", {{"filepath", EchoText(path)}});
  PostWebMessageWithStringField(webView.get(), "projectLoaded", "filepath", path);
}

}  // namespace tw
