/*
 * Carries a manual save through a chain of UI-thread calls: settle the path, ask about the audio
 * while the transport runs on an active stream, start the asynchronous save, then poll it to its
 * end. A ManualSaveContext is copied from step to step, and the generations in it are checked
 * again along the way, so a save begun for one project does not start in another. The saves share
 * one global prompt record; while it is set, one editor suppression is outstanding and a later
 * save is either dropped or withdraws the prompt.
 */
#include "ui/requests/project_save_request.h"

#include <atomic>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "engine/audio_server.h"
#include "platform/message_box.h"
#include "session/song/song.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/main_shell_window.h"
#include "ui/host/request_dialog_guard.h"
#include "ui/host/ui_clock.h"
#include "plugins/plugin_gui_manager.h"
#include "ui/requests/project_messages.h"

namespace tw {
namespace {

struct PendingAudioPrompt {
  uint64_t id = 0;
  ManualSaveContext context;
  // Set by "continue" and kept until the save body has run; in that stretch further answers are
  // ignored and the prompt does not time out.
  bool answered = false;
  int64_t shownMs = 0;  // UiClockNowMs when posted
};

PendingAudioPrompt g_prompt;  // UI thread only; id 0 = none
// Audio prompt ids: 1, 2, ... for the whole process.
std::atomic<uint64_t> g_nextAudioPromptId{1};

constexpr const char* kSaving = "Saving project…";
// Save and save as ask with the same dialog, and report a failure with the same box: one of
// them at a time.
constexpr const char* kSaveDialogKind = "projectSave";

const char* ModeWord(const ManualSaveContext& c) { return c.operation == "projectSaveAs" ? "saveAs" : "save"; }

void ShowSaveErrorBox(GtkWidget* owner) {
  // Not put over another save's dialog or box: the page is told of the failure anyway.
  RequestDialogGuard dialog(kSaveDialogKind);
  if (!dialog.held()) return;
  platform::MessageBoxRequest box;
  box.caption = "Tarnwick";
  box.text = SelectLocalizedString(
      "The project could not be saved. The original project has not been replaced. Check the diagnostic log for "
      "the cause (for example, a VST state-save error).",
      "No se pudo guardar el proyecto. El proyecto original no se ha sustituido. Consulta el log para ver la causa "
      "(por ejemplo, un error al guardar el estado de un VST).");
  box.icon = platform::MessageBoxIcon::Error;
  box.taskModal = true;
  box.owner = owner;
  platform::GetMessageBoxService().Show(box);
}

// Settles the path and hands a filled context on. A plain save of a project with a path asks
// nothing; save as, or an empty projectPath, opens the dialog. A plain save that had to ask for
// its path still keeps the operation "projectSave", so its reply goes out under that name.
void RunFirstStage(GtkWidget* window, const WebViewPtr& webView, uint64_t generation, bool saveAs) {
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  Song* song = GetRuntimeSong();
  if (song == nullptr) return;
  const char* mode = saveAs ? "saveAs" : "save";
  std::string path = song->projectPath;
  if (saveAs || path.empty()) {
    // Held for this block only: it covers the dialog and is released before the save is begun.
    RequestDialogGuard dialog(kSaveDialogKind);
    if (!dialog.held()) return PostDialogBusyReply(webView.get(), saveAs ? "projectSaveAs" : "projectSave");
    TW_LOG(1, 1) << "[DIAG] ProjectSaveDialogOpen mode=" << mode << '\n';
    auto chosen = ShowSaveProjectDialog(GetDefaultProjectDirectory(song), MakeDefaultProjectFileName(song),
                                        "Save project as");
    TW_LOG(1, 1) << "[DIAG] ProjectSaveDialogClosed mode=" << mode << " selected=" << (chosen ? 1 : 0) << '\n';
    if (!chosen) return;
    path = *chosen;
  }
  // Checked again because the session can change while the dialog is up; `generation` is still the
  // one taken when the request was queued.
  if (!IsMainShellSessionGenerationCurrent(generation)) return;
  ManualSaveContext context;
  context.shellSessionGeneration = generation;
  context.projectSessionGeneration = song->projectSessionGeneration.load();
  context.window = window;
  context.webView = webView;
  context.song = song;
  context.path = path;
  context.operation = saveAs ? "projectSaveAs" : "projectSave";
  // Recorded so that ScheduleConfirmedManualSave can make it the current request again after the
  // page's answer has come in as another one.
  context.webRequest = CurrentWebRequest();
  BeginManualSaveWithStyledPrompt(context);
}

// The generation is read here and not in the queued call, so a session that ends before the call
// runs makes RunFirstStage return at once. The catch sits inside the lambda so that a failure ends
// in the log and not in the dispatcher.
void QueueFirstStage(GtkWidget* window, WebViewPtr webView, bool saveAs) {
  const uint64_t generation = GetMainShellSessionGeneration();
  ScheduleUiCall(0, [window, webView = std::move(webView), generation, saveAs]() {
    try {
      RunFirstStage(window, webView, generation, saveAs);
    } catch (const std::exception& error) {
      TW_LOG(1, 1) << "[DIAG] WebRequestError request=" << (saveAs ? "projectSaveAs" : "projectSave")
                   << " message=" << error.what() << '\n';
    }
  });
}

// Ends the overlay before the box opens, so the page is not left at "Saving project…" while the
// box is up.
void FailConfirmedSave(const ManualSaveContext& context, const char* message) {
  SendProjectOperationToWebView(context.webView.get(), "save", kSaving, 1, false);
  TW_LOG(1, 1) << "[DIAG] WebRequestError request=" << context.operation << "(delayed) message=" << message << '\n';
  ShowSaveErrorBox(context.window);
}

void RunConfirmedSave(const ManualSaveContext& context, uint64_t promptId) {
  // Id 0 means no question was asked. Any other id must still be the pending, answered prompt: one
  // cleared during the 75 ms wait no longer starts its save.
  if (promptId != 0 && (promptId != g_prompt.id || !g_prompt.answered)) return;
  // The pending prompt ends with this body whatever happens in it.
  struct PromptRelease {
    uint64_t id;
    ~PromptRelease() {
      if (id != 0) ClearManualSavePromptIfCurrent(id);
    }
  } release{promptId};
  // The project may have changed during the wait. The overlay is already showing by now, so it has
  // to be taken down here.
  if (!IsManualSaveContextCurrent(context)) {
    SendProjectOperationToWebView(context.webView.get(), "save", "Save cancelled", 0, false, true);
    TW_LOG(1, 1) << "[DIAG] ProjectSaveCancelled reason=stale_session\n";
    return;
  }
  try {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveDelayedBegin mode=" << ModeWord(context) << " path=" << context.path << '\n';
    if (!context.song->begin_async_manual_save(context.path)) {
      FailConfirmedSave(context, "project save capture returned false");
      return;
    }
    // The first poll comes at once. The prompt is cleared when this body returns, even if the save
    // is still being polled.
    FinishConfirmedManualSaveOnUi(context);
  } catch (const std::exception& error) {
    FailConfirmedSave(context, error.what());
  }
}

}  // namespace

void ExecuteProjectSaveRequest(GtkWidget* window, WebViewPtr webView) { QueueFirstStage(window, std::move(webView), false); }

void ExecuteProjectSaveAsRequest(GtkWidget* window, WebViewPtr webView) {
  QueueFirstStage(window, std::move(webView), true);
}

void ExecuteProjectSaveFromMenu(bool saveAs) { QueueFirstStage(GetMainShellWindowHandle(), GetMainShellWebView(), saveAs); }

// The order of the tests matters: the pointer is compared with the runtime Song before it is
// dereferenced, so a context holding a replaced Song gives false without touching it. The pointer
// alone would not show a new project generation within the same Song, hence the last test.
bool IsManualSaveContextCurrent(const ManualSaveContext& c) {
  return IsMainShellSessionGenerationCurrent(c.shellSessionGeneration) && c.song != nullptr &&
         c.song == GetRuntimeSong() && c.song->projectSessionGeneration.load() == c.projectSessionGeneration;
}

uint64_t PendingManualSavePromptId() { return g_prompt.id; }

// Pops the one suppression pushed when the prompt was posted. The early return keeps push and pop
// paired when this is called twice.
void ClearPendingManualSavePrompt() {
  if (g_prompt.id == 0) return;
  g_prompt = PendingAudioPrompt{};
  PopPluginEditorModalSuppression();
}

void WithdrawPendingManualSavePrompt() {
  // Has to come before the clear, which resets the context that holds the request.
  if (g_prompt.id != 0 && !g_prompt.answered && g_prompt.context.webRequest) {
    g_prompt.context.webRequest->noteDropped("sessionChanged");
  }
  ClearPendingManualSavePrompt();
}

// Id 0 clears nothing, so a save that never asked can pass its id through here.
void ClearManualSavePromptIfCurrent(uint64_t promptId) {
  if (promptId != 0 && promptId == g_prompt.id) ClearPendingManualSavePrompt();
}

void BeginManualSaveWithStyledPrompt(const ManualSaveContext& context) {
  if (!IsManualSaveContextCurrent(context)) return;
  if (g_prompt.id != 0) {
    // An answered prompt is about to start its save, so it is left alone however old it is.
    if (g_prompt.answered || !HasPagePromptGoneUnanswered(g_prompt.shownMs)) {
      TW_LOG(1, 1) << "[DIAG] ProjectSaveCancelled reason=pending_confirmation\n";
      return;
    }
    // A page that has not answered for this long is not going to; a prompt left open would
    // drop every later save.
    const bool current = IsMainShellSessionGenerationCurrent(g_prompt.context.shellSessionGeneration);
    // Copied out because the withdrawal resets the context, and the cancel message still has to
    // reach that prompt's page.
    const WebViewPtr view = g_prompt.context.webView;
    TW_LOG(1, 1) << "[DIAG] ProjectSaveCancelled reason=prompt_unanswered\n";
    WithdrawPendingManualSavePrompt();
    if (current) SendProjectOperationToWebView(view.get(), "save", "Save cancelled", 0, false, true);
  }
  // With the transport stopped or no active stream there is no playback to interrupt, so the save
  // goes on unasked, with prompt id 0.
  if (!context.song->transportRunning.load() || !AudioServer::isStreamActive()) {
    ScheduleConfirmedManualSave(context, 0);
    return;
  }
  // Only a page that can answer is asked; a prompt on a dead or reloading page would hold
  // every later save.
  if (context.webView && context.webView == GetMainShellWebView() && IsMainShellPageLive()) {
    g_prompt.id = g_nextAudioPromptId.fetch_add(1, std::memory_order_relaxed);
    g_prompt.context = context;
    g_prompt.answered = false;
    g_prompt.shownMs = UiClockNowMs();
    PushPluginEditorModalSuppression();
    PostJsonToWebView(context.webView.get(), {{"type", "manualSaveAudioPrompt"}, {"requestId", g_prompt.id}});
    TW_LOG(2, 2) << "[DIAG] ProjectSaveAwaitingAudioConfirmation mode=" << ModeWord(context) << '\n';
    return;
  }
  TW_LOG(1, 1) << "[DIAG] ProjectSaveCancelled reason=confirmation_unavailable\n";
}

void ScheduleConfirmedManualSave(const ManualSaveContext& context, uint64_t promptId) {
  // Called from the answer to the audio prompt too, a request of its own: the save goes on as
  // the request it answers.
  ScopedWebRequest answering(context.webRequest);
  if (!IsManualSaveContextCurrent(context)) {
    // Frees an answered prompt whose project has changed; left set, it would make later saves stop
    // as "pending_confirmation".
    ClearManualSavePromptIfCurrent(promptId);
    return;
  }
  SendProjectOperationToWebView(context.webView.get(), "save", kSaving, 0.15, true);
  // The context is captured by value: g_prompt, which it may have come from, can be reset before
  // the 75 ms are over.
  ScheduleUiCall(75, [context, promptId]() { RunConfirmedSave(context, promptId); });
}

void FinishConfirmedManualSaveOnUi(const ManualSaveContext& context) {
  const Song::ManualSaveResult result = context.song->poll_manual_project_save_async();
  if (!result.done) {
    ScheduleUiCall(50, [context]() { FinishConfirmedManualSaveOnUi(context); });
    return;
  }
  TW_LOG(1, 1) << "[DIAG] ProjectSaveDelayedEnd mode=" << ModeWord(context) << " path=" << context.path
               << " success=" << (result.success ? 1 : 0) << '\n';
  // Tested only after the save is done and logged: a save that has started is polled to its end,
  // but a stale one reports nothing to the page.
  if (!IsManualSaveContextCurrent(context)) return;
  SendProjectOperationToWebView(context.webView.get(), "save", kSaving, 1, false);
  if (result.success) {
    PostWebAckReply(context.webView.get(), context.operation, {{"path", context.path}});
    SendProjectSaved(context.webView.get(), context.path);
    return;
  }
  TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=async_persistence_failed path=" << context.path << '\n';
  RequestDialogGuard dialog(kSaveDialogKind);
  if (!dialog.held()) return;
  platform::MessageBoxRequest box;
  box.caption = "Tarnwick";
  box.text = SelectLocalizedString(
      "The project could not be saved. The previous project has not been replaced. See the diagnostic log.",
      "No se pudo guardar el proyecto. El proyecto anterior no se ha sustituido. Consulta el log.");
  box.icon = platform::MessageBoxIcon::Error;
  box.taskModal = true;
  box.owner = context.window;
  platform::GetMessageBoxService().Show(box);
}

// An answer to no prompt, to another id or to one already answered is ignored, so a repeated
// "continue" cannot schedule two saves. "cancel", an unknown word, or a "continue" that arrives
// after the project changed all end the prompt and the save.
void HandleManualSaveAudioPromptResponse(uint64_t promptId, const std::string& action) {
  if (g_prompt.id == 0 || promptId != g_prompt.id || g_prompt.answered) return;
  if (action == "continue" && IsManualSaveContextCurrent(g_prompt.context)) {
    g_prompt.answered = true;
    ScheduleConfirmedManualSave(g_prompt.context, promptId);
    return;
  }
  // Only the shell session is tested: if the project alone has changed, the page is still there
  // and is told of the cancel.
  const bool current = IsMainShellSessionGenerationCurrent(g_prompt.context.shellSessionGeneration);
  WebViewPtr view = g_prompt.context.webView;
  TW_LOG(1, 1) << "[DIAG] ProjectSaveCancelled reason="
               << (action == "cancel" ? "audio_interruption_declined" : "stale_or_invalid_confirmation") << '\n';
  ClearPendingManualSavePrompt();
  if (current) SendProjectOperationToWebView(view.get(), "save", "Save cancelled", 0, false, true);
}

}  // namespace tw
