#pragma once
// Asking before the open project is replaced: the page's "unsavedProjectTransitionPrompt"
// (one at a time) or, without a page to ask, a native Yes/No/Cancel box. UI thread.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ui/publish/session_init.h"
#include "ui/host/web_message.h"

typedef struct _GtkWidget GtkWidget;

namespace tw {

class Song;

// What a transition prompt waits to carry out.
enum ProjectTransitionKind : int { kNewProjectTransition = 1, kProjectLoadTransition = 2 };

// Posts the prompt for a transition and keeps what is needed to carry it out (the "newProject"
// request, or the load path, the snapshot sender and the page's request being handled, which
// every later reply answers); hides the plug-in editors meanwhile. True when the caller
// must stop: the prompt was posted, or another one is open and the request was answered
// cancelled ("confirmationPending") at once. An open prompt the page has left unanswered for
// kPagePromptAnswerTimeoutMs is withdrawn first: its own request is answered cancelled
// ("sessionChanged"), and the new request is asked as if none had been open (a new prompt, whose
// answer answers the new request). False without a view, a live page or a Song, for
// a Song that is not the current one, or when nothing stands in the way (no unsaved changes, no
// playback, no recording).
bool SendUnsavedProjectTransitionPrompt(ProjectTransitionKind kind, GtkWidget* window, const WebViewPtr& mainWebView,
                                        const WebViewPtr& requestWebView, Song* song, uint64_t sessionGeneration,
                                        const nlohmann::json& request, const std::string& path,
                                        const SessionInitCallback& sendSessionInit);
// The page's answer. "save" (then a successful save) or "discard" carry an unsaved-changes
// transition out, "continue" one where only playback stood in the way; any other answer, a
// changed project or new unsaved changes or playback cancel it with their reason. Either way
// the reply carries the id of the request that opened the prompt. An answer to a prompt of an
// earlier web view session is dropped silently.
void HandleUnsavedProjectTransitionPromptResponse(uint64_t promptId, const std::string& action);
// Forgets the open prompt (its page is gone): the request it held closes as dropped
// ("sessionChanged"), and the editors show again.
void ClearPendingProjectTransitionPrompt();
// True while a transition prompt waits for its answer.
bool IsProjectTransitionPromptPending();
// A transition goes ahead (the open project is about to be replaced): the open prompt asks
// about a project that will be gone, so it is withdrawn and its request answered cancelled
// ("sessionChanged"), as a prompt left unanswered is. Nothing when no prompt is open.
void WithdrawProjectTransitionPrompt();

// True at once without a Song or unsaved changes; otherwise asks Yes/No/Cancel: Yes saves
// (the result of the save), No discards the changes and their recovery checkpoint (true),
// Cancel false.
bool ConfirmSaveOrDiscardUnsavedChanges(GtkWidget* window, Song* song, const std::string& english,
                                        const std::string& spanish);
// Saves the project before it is replaced, asking for a file when it has none. Null when saved
// (or without a Song); otherwise why not: "saveFailed" when the dialog was cancelled or the save
// failed (then a box says that the project stays open), "dialogBusy" when the file dialog of
// another such save is open.
const char* SaveProjectBeforeDestructiveTransition(GtkWidget* window, Song* song);

}  // namespace tw
