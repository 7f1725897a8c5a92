#include "ui/requests/project_transition_prompt.h"

#include <atomic>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/message_box.h"
#include "plugins/plugin_gui_manager.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/request_dialog_guard.h"
#include "ui/host/ui_clock.h"
#include "ui/requests/project_load_request.h"
#include "ui/requests/project_messages.h"
#include "ui/requests/project_new_request.h"

namespace tw {
namespace {

struct PendingProjectTransition {
  uint64_t id = 0;
  WebRequestTicketPtr webRequest;  // the "newProject" or "projectLoad" request the prompt holds
  uint64_t sessionGeneration = 0;
  int64_t shownMs = 0;
  ProjectTransitionKind kind = kNewProjectTransition;
  Song* song = nullptr;
  uint64_t projectSessionGeneration = 0;
  bool hadUnsavedChanges = false;
  bool interruptedPlayback = false;
  GtkWidget* window = nullptr;
  WebViewPtr mainWebView;
  WebViewPtr requestWebView;
  nlohmann::json request;
  std::string path;
  SessionInitCallback sendSessionInit;
};

std::optional<PendingProjectTransition> g_pending;  // UI thread only
// Transition prompt ids: 1, 2, ... for the whole process.
std::atomic<uint64_t> g_nextTransitionPromptId{1};

constexpr const char* kSaveFailed = "saveFailed";
// Every save that comes before a transition asks with the same dialog: one at a time.
constexpr const char* kTransitionSaveKind = "projectTransitionSave";

bool InterruptsPlayback(Song* song) { return song->transportRunning.load() || song->is_any_track_recording(); }

platform::WebView* ReplyView(const PendingProjectTransition& p) {
  return p.mainWebView ? p.mainWebView.get() : p.requestWebView.get();
}

void ReplyProjectTransitionCancelled(const PendingProjectTransition& p, const char* reason) {
  const std::string why = reason != nullptr ? reason : "unsavedChanges";
  platform::WebView* view = ReplyView(p);
  ScopedWebRequest answering(p.webRequest);
  if (p.kind == kNewProjectTransition) {
    if (!IsMainShellSessionGenerationCurrent(p.sessionGeneration)) return;
    if (p.sendSessionInit) {
      if (Song* song = GetRuntimeSong()) p.sendSessionInit(p.requestWebView.get(), song, false);
    }
    PostWebAckReply(view, "newProject", {{"ok", false}, {"cancelled", true}, {"reason", why}});
    return;
  }
  SendProjectOperationToWebView(view, "load", "Project load cancelled", 0, false, true);
  PostWebAckReply(view, "projectLoad", {{"ok", false}, {"cancelled", true}, {"reason", why}});
}

// Takes the open prompt out and answers its request as cancelled: the question it asked no
// longer stands. `why` names the cause in the log.
void WithdrawOpenPrompt(const char* why) {
  PendingProjectTransition withdrawn = std::move(*g_pending);
  ClearPendingProjectTransitionPrompt();
  TW_LOG(1, 1) << "[DIAG] ProjectTransitionPromptWithdrawn reason=" << why << '\n';
  ReplyProjectTransitionCancelled(withdrawn, "sessionChanged");
}

}  // namespace

bool IsProjectTransitionPromptPending() { return g_pending.has_value(); }

void WithdrawProjectTransitionPrompt() {
  if (g_pending) WithdrawOpenPrompt("superseded");
}

void ClearPendingProjectTransitionPrompt() {
  if (!g_pending) return;
  // Its page is gone: the request it held closes as dropped.
  if (g_pending->webRequest) g_pending->webRequest->noteDropped("sessionChanged");
  g_pending.reset();
  PopPluginEditorModalSuppression();
}

bool SendUnsavedProjectTransitionPrompt(ProjectTransitionKind kind, GtkWidget* window, const WebViewPtr& mainWebView,
                                        const WebViewPtr& requestWebView, Song* song, uint64_t sessionGeneration,
                                        const nlohmann::json& request, const std::string& path,
                                        const SessionInitCallback& sendSessionInit) {
  WebViewPtr target = mainWebView ? mainWebView : requestWebView;
  if (g_pending) {
    if (!HasPagePromptGoneUnanswered(g_pending->shownMs)) {
      // One question at a time; this request is not kept for later, so it is answered now.
      platform::WebView* view = target ? target.get() : ReplyView(*g_pending);
      PostWebAckReply(view, kind == kProjectLoadTransition ? "projectLoad" : "newProject",
                      {{"ok", false}, {"cancelled", true}, {"reason", "confirmationPending"}});
      return true;
    }
    // A page that has not answered for this long may have lost the question (its answer held up
    // behind slow work), and it has just sent this request: the open prompt is withdrawn (its own
    // request answered) and this request asks again below, with a prompt of its own while the
    // page is live. Only without a live page does the caller fall back to the native question.
    WithdrawOpenPrompt("unanswered");
  }
  if (!target || song == nullptr || !IsMainShellPageLive()) return false;
  if (song != GetRuntimeSong()) return false;
  const bool unsaved = HasUnsavedChanges(song);
  const bool interrupts = InterruptsPlayback(song);
  if (!unsaved && !interrupts) return false;
  PendingProjectTransition pending;
  pending.id = g_nextTransitionPromptId.fetch_add(1, std::memory_order_relaxed);
  pending.webRequest = CurrentWebRequest();
  pending.sessionGeneration = sessionGeneration;
  pending.shownMs = UiClockNowMs();
  pending.kind = kind;
  pending.song = song;
  pending.projectSessionGeneration = song->projectSessionGeneration.load();
  pending.hadUnsavedChanges = unsaved;
  pending.interruptedPlayback = interrupts;
  pending.window = window;
  pending.mainWebView = mainWebView;
  pending.requestWebView = requestWebView;
  pending.request = request;
  pending.path = path;
  pending.sendSessionInit = sendSessionInit;
  const bool close = request.is_object() && request.value("close", nlohmann::json(false)) == nlohmann::json(true);
  const char* transition = kind == kProjectLoadTransition ? "projectLoad" : close ? "closeProject" : "newProject";
  nlohmann::json prompt = {{"type", "unsavedProjectTransitionPrompt"},
                           {"requestId", pending.id},
                           {"transition", transition},
                           {"projectName", song->SongName.empty() ? std::string("current project") : song->SongName},
                           {"hasUnsavedChanges", unsaved},
                           {"interruptsPlayback", interrupts}};
  g_pending = std::move(pending);
  PushPluginEditorModalSuppression();
  PostJsonToWebView(target.get(), std::move(prompt));
  return true;
}

void HandleUnsavedProjectTransitionPromptResponse(uint64_t promptId, const std::string& action) {
  if (promptId == 0 || !g_pending || g_pending->id != promptId) return;
  PendingProjectTransition p = std::move(*g_pending);
  g_pending.reset();
  // The editors come back whatever the answer leads to.
  struct EditorsBack {
    ~EditorsBack() { PopPluginEditorModalSuppression(); }
  } editorsBack;
  if (!IsMainShellSessionGenerationCurrent(p.sessionGeneration)) return;
  const char* reason = "sessionChanged";
  bool proceed = false;
  Song* song = GetRuntimeSong();
  if (song == p.song && song != nullptr && song->projectSessionGeneration.load() == p.projectSessionGeneration) {
    if (action == "cancel") {
      reason = "userCancelled";
    } else if ((HasUnsavedChanges(song) && !p.hadUnsavedChanges) || (InterruptsPlayback(song) && !p.interruptedPlayback)) {
      reason = "stateChangedDuringConfirmation";
    } else if (p.hadUnsavedChanges) {
      if (action == "save") {
        const char* unsaved = SaveProjectBeforeDestructiveTransition(p.window, song);
        proceed = unsaved == nullptr;
        if (!proceed) reason = unsaved;
      } else if (action == "discard") {
        song->clear_recovery_storage();
        proceed = true;
      } else {
        reason = "invalidDecision";
      }
    } else if (action == "continue") {
      proceed = true;
    } else {
      reason = "invalidDecision";
    }
  }
  if (!proceed) {
    ReplyProjectTransitionCancelled(p, reason);
    return;
  }
  // The request runs again as the one the prompt held: its replies answer that request.
  ScopedWebRequest answering(p.webRequest);
  if (p.kind == kNewProjectTransition) {
    ExecuteNewProjectRequest(p.requestWebView.get(), p.request, p.sendSessionInit, true);
  } else {
    ExecuteProjectLoadRequest(p.window, p.mainWebView, p.requestWebView, p.path, p.sendSessionInit, true);
  }
}

const char* SaveProjectBeforeDestructiveTransition(GtkWidget* window, Song* song) {
  if (song == nullptr) return nullptr;
  std::string path = song->projectPath;
  if (path.empty()) {
    RequestDialogGuard dialog(kTransitionSaveKind);
    if (!dialog.held()) return kDialogBusyError;
    auto chosen = ShowSaveProjectDialog(GetDefaultProjectDirectory(song), MakeDefaultProjectFileName(song),
                                        SelectLocalizedString("Save current project", "Guardar proyecto actual"));
    if (!chosen) return kSaveFailed;
    path = *chosen;
  }
  std::string failure = "save_returned_false";
  try {
    if (song->save_project_consistent(path)) return nullptr;
  } catch (const std::exception& error) {
    failure = error.what()[0] != '\0' ? error.what() : "unknown";
  } catch (...) {
    failure = "unknown";
  }
  TW_LOG(1, 1) << "[DIAG] ProjectTransitionSaveError message=" << failure << '\n';
  // Not put over another such save's dialog: the reply says that the save failed.
  RequestDialogGuard dialog(kTransitionSaveKind);
  if (!dialog.held()) return kSaveFailed;
  platform::MessageBoxRequest box;
  box.caption = "Tarnwick";
  box.text = SelectLocalizedString(
      "The project could not be saved. The current project will remain open so your changes are not lost.",
      "No se pudo guardar el proyecto. El proyecto actual seguirá abierto para que no se pierdan los cambios.");
  box.icon = platform::MessageBoxIcon::Error;
  box.taskModal = true;
  box.owner = window;
  platform::GetMessageBoxService().Show(box);
  return kSaveFailed;
}

bool ConfirmSaveOrDiscardUnsavedChanges(GtkWidget* window, Song* song, const std::string& english,
                                        const std::string& spanish) {
  if (song == nullptr || !HasUnsavedChanges(song)) return true;
  platform::MessageBoxRequest box;
  box.caption = "Tarnwick";
  box.text = SelectLocalizedString(english.c_str(), spanish.c_str());
  box.icon = platform::MessageBoxIcon::Question;
  box.buttons = platform::MessageBoxButtons::YesNoCancel;
  box.taskModal = true;
  box.owner = window;
  box.defaultAnswer = platform::MessageBoxResult::Cancel;
  switch (platform::GetMessageBoxService().Show(box)) {
    case platform::MessageBoxResult::Yes: return SaveProjectBeforeDestructiveTransition(window, song) == nullptr;
    case platform::MessageBoxResult::No:
      // The changes are given up: no checkpoint of them may be offered at the next start.
      song->clear_recovery_storage();
      return true;
    default: return false;
  }
}

}  // namespace tw
