#pragma once
// "projectSave" and "projectSaveAs": the project is written through the Song's manual save;
// while the transport plays the page is first asked whether the audio may be interrupted.
// UI thread.
#include <cstdint>
#include <string>

#include "ui/host/web_message.h"

typedef struct _GtkWidget GtkWidget;

namespace tw {

class Song;

// What travels through one save attempt.
struct ManualSaveContext {
  uint64_t shellSessionGeneration = 0;
  uint64_t projectSessionGeneration = 0;
  GtkWidget* window = nullptr;
  WebViewPtr webView;
  Song* song = nullptr;
  std::string path;
  std::string operation;  // "projectSave" or "projectSaveAs"
  WebRequestTicketPtr webRequest;  // the page's request being answered (none from the menu)
};

// Capture the session generation and queue the first stage.
void ExecuteProjectSaveRequest(GtkWidget* window, WebViewPtr webView);
void ExecuteProjectSaveAsRequest(GtkWidget* window, WebViewPtr webView);
// The menu's and keyboard's save (or save as) on the main web view.
void ExecuteProjectSaveFromMenu(bool saveAs);

// Saves at once when nothing plays; while playing asks the page ("manualSaveAudioPrompt")
// when a live page can be asked, else gives up (logged). While another save's prompt waits,
// this save is dropped (logged "pending_confirmation"); but a prompt the page has left
// unanswered for kPagePromptAnswerTimeoutMs is withdrawn first (its save cancelled, with the
// "Save cancelled" overlay on its page), and this save asks again.
void BeginManualSaveWithStyledPrompt(const ManualSaveContext& context);
// Shows the save overlay and runs the save 75 ms later, as the context's request; clears the
// prompt when the context is stale.
void ScheduleConfirmedManualSave(const ManualSaveContext& context, uint64_t promptId);
// Polls the asynchronous save every 50 ms and reports its end.
void FinishConfirmedManualSaveOnUi(const ManualSaveContext& context);
// The shell generation is current, the Song is the current one and its project generation
// is the one recorded.
bool IsManualSaveContextCurrent(const ManualSaveContext& context);
// The page's answer to the audio prompt.
void HandleManualSaveAudioPromptResponse(uint64_t promptId, const std::string& action);
// Ends the pending audio prompt (popping its editor suppression); nothing when none.
void ClearPendingManualSavePrompt();
// The same for a prompt whose page is gone: an unanswered prompt's request closes as dropped
// ("sessionChanged").
void WithdrawPendingManualSavePrompt();
void ClearManualSavePromptIfCurrent(uint64_t promptId);
// The pending audio prompt's id, 0 when none.
uint64_t PendingManualSavePromptId();

}  // namespace tw
