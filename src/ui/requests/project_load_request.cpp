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

// Where a load with a file stands while a later session change could overtake it.
enum class LoadStage {
  kQueued,     // its first stage has not run yet
  kScheduled,  // past its gate, waiting for the delayed load
  kLoaded,     // the project is open; only the announcement is left
};

struct LoadRequest {
  GtkWidget* window = nullptr;
  WebViewPtr primary;
  WebViewPtr fallback;
  std::string path;
  SessionInitCallback sendSessionInit;
  uint64_t generation = 0;
  bool skipGate = false;
  WebRequestTicketPtr request;  // the page's request it answers; null for none
  LoadStage stage = LoadStage::kQueued;
  bool settled = false;  // answered by a later session change: its stages stop
};
using LoadPtr = std::shared_ptr<LoadRequest>;

// The load a session change sent after it would overtake. Held weakly: the stages queued for
// the load own it, so a load whose calls are dropped is gone from here too. UI thread only.
std::weak_ptr<LoadRequest> g_loadInFlight;

// The request's type, which names its replies and its dialogs.
constexpr const char* kLoadOp = "projectLoad";
constexpr const char* kLoading = "Loading project…";

platform::WebView* Target(const LoadRequest& r) { return r.primary ? r.primary.get() : r.fallback.get(); }

// The load has answered, or handed its request to the unsaved-changes prompt: a later session
// change no longer concerns it.
void EndInFlight(const LoadRequest& r) {
  if (g_loadInFlight.lock().get() == &r) g_loadInFlight.reset();
}

// The overlay hidden, the load's own reply, then the announcement every page hears.
void AnnounceLoaded(const LoadRequest& r) {
  platform::WebView* view = r.primary.get();
  SendProjectOperationToWebView(view, "load", kLoading, 1, false);
  PostWebAckReply(view, kLoadOp, {{"filepath", EchoText(r.path)}});
  PostWebMessageWithStringField(view, "projectLoaded", "filepath", r.path);
}

// Waits (75 ms steps, at most `attemptsLeft`) until no plug-in restore has been pending at
// three checks in a row, then announces the load.
void FinalizeProjectLoadAfterDeferredPluginRestores(const LoadPtr& load, int attemptsLeft, int quietCount) {
  if (load->settled) return;
  if (!load->primary || !IsMainShellSessionGenerationCurrent(load->generation)) return EndInFlight(*load);
  const bool pending = GetPendingPluginRestoreCount() > 0;
  if (pending) SendProjectOperationToWebView(load->primary.get(), "load", "Restoring plugins…", 0.92, true);
  const int nextQuiet = pending ? 0 : quietCount + 1;
  if (attemptsLeft > 0 && (pending || quietCount < 2)) {
    ScheduleUiCall(75, [load, attemptsLeft, nextQuiet]() {
      FinalizeProjectLoadAfterDeferredPluginRestores(load, attemptsLeft - 1, nextQuiet);
    });
    return;
  }
  if (pending) {
    TW_LOG(1, 1) << "[DIAG] ProjectLoadTimeout filepath=" << load->path
                 << " reason=plugin_restore_quiescent_timeout\n";
  }
  EndInFlight(*load);
  AnnounceLoaded(*load);
}

void RunDelayedStage(const LoadPtr& load, Song* song) {
  const LoadRequest& r = *load;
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
    load->stage = LoadStage::kLoaded;
    FinalizeProjectLoadAfterDeferredPluginRestores(load, 160, 0);
    TW_LOG(1, 1) << "[DIAG] ProjectLoadDelayedEnd path=" << r.path << '\n';
    return;
  }
  const std::string error = song->lastProjectLoadError;
  SendProjectOperationToWebView(view, "load", error.empty() ? "Failed to load project" : "Project load rejected: " + error,
                                1, false);
  PostWebAckReply(view, kLoadOp,
                  {{"ok", false}, {"filepath", EchoText(r.path)}, {"error", error.empty() ? "loadFailed" : error}});
  TW_LOG(1, 1) << "[DIAG] ProjectLoadRejected path=" << r.path << '\n';
}

void RunFirstStage(const LoadPtr& load) {
  const LoadRequest& r = *load;
  if (!IsMainShellSessionGenerationCurrent(r.generation)) return;
  Song* song = GetRuntimeSong();
  if (song == nullptr) return;
  platform::WebView* view = Target(r);
  if (r.path.empty()) {
    RequestDialogGuard dialog(kLoadOp);
    if (!dialog.held()) return PostDialogBusyReply(view, kLoadOp);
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
      PostWebAckReply(view, kLoadOp, {{"ok", false}, {"cancelled", true}, {"reason", "confirmationUnavailable"}});
      return;
    }
    RequestDialogGuard dialog(kLoadOp);
    if (!dialog.held()) return PostDialogBusyReply(view, kLoadOp, {{"filepath", EchoText(r.path)}});
    if (!ConfirmSaveOrDiscardUnsavedChanges(
            r.window, song, "Do you want to save changes to the current project before loading another project?",
            "¿Quieres guardar los cambios del proyecto actual antes de cargar otro proyecto?")) {
      TW_LOG(2, 2) << "[DIAG] ProjectLoadCancelled reason=unsaved_changes_gate\n";
      SendProjectOperationToWebView(view, "load", "Project load cancelled", 0, false, true);
      PostWebAckReply(view, kLoadOp, {{"ok", false}, {"cancelled", true}, {"reason", "unsavedChanges"}});
      return;
    }
  }
  // A session change asked for while the native box was open has overtaken this load.
  if (load->settled) return;
  // The load goes ahead: a prompt still open asks about the project it replaces, and is
  // answered before the load's progress shows.
  WithdrawProjectTransitionPrompt();
  TW_LOG(1, 1) << "[DIAG] ProjectLoadScheduled path=" << r.path << '\n';
  SendProjectOperationToWebView(r.primary.get(), "load", kLoading, 0.12, true);
  load->stage = LoadStage::kScheduled;
  ScheduleUiCall(250, [load, song]() {
    if (load->settled) return;
    try {
      RunDelayedStage(load, song);
    } catch (const std::exception& error) {
      SendProjectOperationToWebView(load->primary.get(), "load", kLoading, 1, false);
      TW_LOG(1, 1) << "[DIAG] WebRequestError request=projectLoad(delayed) message=" << error.what() << '\n';
    }
    if (load->stage != LoadStage::kLoaded) EndInFlight(*load);
  });
}

}  // namespace

void ExecuteProjectLoadRequest(GtkWidget* window, WebViewPtr primary, WebViewPtr fallback, std::string path,
                               SessionInitCallback sendSessionInit, bool skipGate) {
  if (!PathFits(path)) {
    TW_LOG(1, 1) << "[DIAG] ProjectLoadRefused reason=" << kPathTooLongError << " bytes=" << path.size() << '\n';
    PostWebAckReply(primary ? primary.get() : fallback.get(), kLoadOp,
                    {{"ok", false}, {"error", kPathTooLongError}, {"filepath", EchoText(path)}});
    return;
  }
  const WebRequestTicketPtr& current = CurrentWebRequest();
  auto load = std::make_shared<LoadRequest>(LoadRequest{window,
                                                        std::move(primary),
                                                        std::move(fallback),
                                                        std::move(path),
                                                        std::move(sendSessionInit),
                                                        GetMainShellSessionGeneration(),
                                                        skipGate,
                                                        current && current->open() ? current : nullptr});
  // Only a load with a file replaces the session; the open dialog leads to a request of its own.
  if (!load->path.empty()) {
    SupersedeProjectLoadInFlight();
    g_loadInFlight = load;
  }
  ScheduleUiCall(0, [load]() {
    if (load->settled) return;
    try {
      RunFirstStage(load);
    } catch (const std::exception& error) {
      SendProjectOperationToWebView(load->primary.get(), "load", kLoading, 1, false);
      TW_LOG(1, 1) << "[DIAG] WebRequestError request=projectLoad message=" << error.what() << '\n';
    }
    if (load->stage != LoadStage::kScheduled) EndInFlight(*load);
  });
}

void SupersedeProjectLoadInFlight() {
  const LoadPtr load = g_loadInFlight.lock();
  g_loadInFlight.reset();
  if (!load || load->settled) return;
  load->settled = true;
  if (!IsMainShellSessionGenerationCurrent(load->generation)) return;
  ScopedWebRequest answering(load->request);
  if (load->stage == LoadStage::kLoaded) {
    TW_LOG(1, 1) << "[DIAG] ProjectLoadAnnouncedEarly path=" << load->path << '\n';
    AnnounceLoaded(*load);
    return;
  }
  TW_LOG(1, 1) << "[DIAG] ProjectLoadSuperseded path=" << load->path << '\n';
  platform::WebView* view = Target(*load);
  SendProjectOperationToWebView(view, "load", "Project load cancelled", 0, false, true);
  PostWebAckReply(view, kLoadOp,
                  {{"ok", false}, {"cancelled", true}, {"reason", "superseded"}, {"filepath", EchoText(load->path)}});
}

void PostMenuCommandToUi() {
  WebViewPtr view = GetMainShellWebView();
  ExecuteProjectLoadRequest(GetMainShellWindowHandle(), view, view, std::string(),
                            [](platform::WebView* webView, Song* song, std::optional<bool> fullReset) {
                              SendMainShellSessionInitAndRefreshSpa(webView, song, fullReset);
                            },
                            false);
}

}  // namespace tw
