/*
 * Takes a close request either to the shutdown of the process or back to an open window. Without
 * unsaved changes the shutdown starts at once; otherwise the page gets a prompt with an id and
 * answers through HandleUnsavedClosePromptResponse, while a native box stands in when no live page
 * can show it. The pending flag and id kept on the window tie an answer to its prompt. The level
 * of plug-in editor suppression pushed for a page prompt is popped once, on whichever path ends
 * that prompt.
 */
#include "ui/host/close_flow.h"

#include <atomic>
#include <exception>
#include <nlohmann/json.hpp>

#include "runtime/core_thread_control.h"
#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "platform/message_box.h"
#include "plugins/plugin_editor_shutdown.h"
#include "session/song/song.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/main_shell_window.h"
#include "ui/host/request_dialog_guard.h"
#include "plugins/plugin_gui_manager.h"
#include "ui/requests/project_messages.h"
#include "ui/host/ui_clock.h"

namespace tw {
namespace {

// The save before closing asks for a file and reports a failure with one dialog at a time.
constexpr const char* kCloseSaveKind = "closeSave";

// Close prompt ids: 1, 2, ... for the whole process.
std::atomic<uint64_t> g_nextClosePromptId{1};

// Pops one level of editor suppression when the answer has been handled.
struct ScopedModalPrompt {
  ~ScopedModalPrompt() { PopPluginEditorModalSuppression(); }
};

platform::MessageBoxResult AskSaveBeforeClosing() {
  platform::MessageBoxRequest box;
  box.caption = "Tarnwick";
  box.text = SelectLocalizedString("Do you want to save changes to the current project before closing?",
                                   "¿Quieres guardar los cambios del proyecto actual antes de cerrar?");
  box.icon = platform::MessageBoxIcon::Question;
  box.buttons = platform::MessageBoxButtons::YesNoCancel;
  box.taskModal = true;
  box.owner = GetMainShellWindowHandle();
  // Cancel lands in the caller's default branch, which neither saves nor closes.
  box.defaultAnswer = platform::MessageBoxResult::Cancel;
  return platform::GetMessageBoxService().Show(box);
}

// Yes closes only after a successful save, No drops the recovery storage before closing, and every
// other answer leaves the window open.
void CloseWithNativeBox() {
  Song* song = GetRuntimeSong();
  if (!HasUnsavedChanges(song)) {
    CompleteCloseAfterUnsavedCheck();
    return;
  }
  // A close asked again while the box is open waits for that box's answer.
  RequestDialogGuard dialog("windowClose");
  if (!dialog.held()) return;
  switch (AskSaveBeforeClosing()) {
    case platform::MessageBoxResult::Yes:
      if (SaveProjectForClosePrompt(song)) CompleteCloseAfterUnsavedCheck();
      break;
    case platform::MessageBoxResult::No:
      song->clear_recovery_storage();
      CompleteCloseAfterUnsavedCheck();
      break;
    default:
      break;
  }
}

}  // namespace

bool SendUnsavedClosePromptToWebView(uint64_t requestId, const std::string& projectName) {
  WebViewPtr view = GetMainShellWebView();
  if (!view || !IsMainShellPageLive()) return false;
  PostJsonToWebView(view.get(), {{"type", "unsavedClosePrompt"}, {"requestId", requestId}, {"projectName", projectName}});
  return true;
}

void MainShellWindow::RequestClose() {
  Song* song = GetRuntimeSong();
  if (!HasUnsavedChanges(song)) {
    CompleteCloseAfterUnsavedCheck();
    return;
  }
  if (closePromptPending) {
    // A page that has not answered for this long is not going to: the native box takes over
    // rather than leaving the window impossible to close.
    if (!HasPagePromptGoneUnanswered(closePromptShownMs)) return;
    // Withdrawn first, so that a late answer from the page no longer matches an open prompt and
    // cannot act while the native box is up.
    WithdrawClosePrompt();
    CloseWithNativeBox();
    return;
  }
  // Ids start at 1, which leaves 0 free to stand for no open prompt.
  const uint64_t id = g_nextClosePromptId.fetch_add(1, std::memory_order_relaxed);
  // The flag, id and suppression are in place before the message goes out, so an answer finds its
  // prompt; a failed send undoes them below.
  closePromptPending = true;
  closePromptId = id;
  closePromptShownMs = UiClockNowMs();
  const std::string name = song->SongName.empty() ? "current project" : song->SongName;
  PushPluginEditorModalSuppression();
  if (SendUnsavedClosePromptToWebView(id, name)) return;
  PopPluginEditorModalSuppression();
  closePromptPending = false;
  closePromptId = 0;
  CloseWithNativeBox();
}

// The early return keeps the pop from taking off a level that no open prompt has pushed.
void MainShellWindow::WithdrawClosePrompt() {
  if (!closePromptPending) return;
  closePromptPending = false;
  closePromptId = 0;
  PopPluginEditorModalSuppression();
}

void HandleUnsavedClosePromptResponse(uint64_t promptId, const std::string& action) {
  MainShellWindow* window = MainShellWindow::Instance();
  if (window == nullptr || !window->closePromptPending || promptId != window->closePromptId) return;
  // Marked as answered before anything else happens, so the same answer arriving again, for
  // instance while the save dialog is up, is dropped by the check above.
  window->closePromptPending = false;
  window->closePromptId = 0;
  // Takes over the level RequestClose pushed. Declared ahead of the branches, it keeps the
  // suppression on through a save dialog and lifts it on every way out.
  ScopedModalPrompt prompt;
  // An action that is neither "save" nor "discard" just ends the prompt and keeps the window open.
  if (action == "save") {
    if (SaveProjectForClosePrompt(GetRuntimeSong())) CompleteCloseAfterUnsavedCheck();
  } else if (action == "discard") {
    // The user gave the changes up: no checkpoint of them may be offered at the next start.
    if (Song* song = GetRuntimeSong()) song->clear_recovery_storage();
    CompleteCloseAfterUnsavedCheck();
  }
}

bool SaveProjectForClosePrompt(Song* song) {
  if (song == nullptr) return true;
  std::string path = song->projectPath;
  if (path.empty()) {
    // Lives only in this block, because the failure box below takes a guard of the same kind.
    RequestDialogGuard dialog(kCloseSaveKind);
    if (!dialog.held()) return false;
    auto chosen = ShowSaveProjectDialog(GetDefaultProjectDirectory(song), MakeDefaultProjectFileName(song),
                                        "Save project before closing");
    if (!chosen) return false;
    path = *chosen;
  }
  // A false result and an exception end alike, in a log line and the box below, so a failed save
  // never lets the close go on.
  try {
    if (song->save_project_consistent(path)) return true;
    TW_LOG(1, 1) << "[DIAG] CloseSaveProjectError message=save_returned_false\n";
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] CloseSaveProjectError message=" << error.what() << '\n';
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] CloseSaveProjectError message=unknown\n";
  }
  // Not put over another such save's dialog: the window stays open either way.
  RequestDialogGuard dialog(kCloseSaveKind);
  if (!dialog.held()) return false;
  platform::MessageBoxRequest box;
  box.caption = "Tarnwick";
  box.text = SelectLocalizedString(
      "The project could not be saved. Tarnwick will stay open so your changes are not lost.",
      "No se pudo guardar el proyecto. Tarnwick seguirá abierto para que no se pierdan los cambios.");
  box.icon = platform::MessageBoxIcon::Error;
  box.taskModal = true;
  box.owner = GetMainShellWindowHandle();
  platform::GetMessageBoxService().Show(box);
  return false;
}

void CompleteCloseAfterUnsavedCheck() {
  RuntimeContext context{GetRuntimeSong(), GetRuntimeCoreThread(), GetRuntimePluginLibraryService(),
                         IsRuntimePublished(), true};
  PublishRuntimeContext(context);
  TW_LOG(2, 2) << "[SHUTDOWN] close request accepted\n";
  if (CoreThreadControl* core = GetRuntimeCoreThread()) core->stop();
  UiEmergencyStop();
  // Done while the window still exists, as the last step may destroy it.
  if (MainShellWindow* window = MainShellWindow::Instance()) window->SavePlacementToPreferences();
  CloseAllPluginEditorWindowsForShutdown();
  if (IsRuntimePublished()) {
    UiRequestQuit();
  } else {
    DestroyMainShellWindowForShutdown();
  }
}

}  // namespace tw
