#pragma once
// Asking before the open project is replaced: the page's "unsavedProjectTransitionPrompt"
// (one at a time) or, without a page, a native Yes/No/Cancel box. UI thread.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ui/publish/session_init.h"
#include "ui/host/web_message.h"

typedef struct _GtkWidget GtkWidget;

namespace tw {

class Song;

// Posts the prompt for a transition (kind 1 new or close, 2 load) and keeps what is needed to
// carry it out. True at once while a prompt is pending; false without a view, a live page or
// a Song, when the Song is not the current one, or when nothing stands in the way (no unsaved
// changes, no playback, no recording).
bool SendUnsavedProjectTransitionPrompt(int kind, GtkWidget* window, const WebViewPtr& primary,
                                        const WebViewPtr& fallback, Song* song, uint64_t generation,
                                        const nlohmann::json& reply, const std::string& path,
                                        const SessionInitCallback& sendSessionInit);
// The page's answer: "save" (then a successful save), "discard", or "continue" when only
// playback stood in the way, carry the transition out; anything else cancels it.
void HandleUnsavedProjectTransitionPromptResponse(uint64_t promptId, const std::string& action);
// Forgets the pending prompt (a late answer then finds nothing).
void ClearPendingProjectTransitionPrompt();
// True while a transition prompt waits for its answer.
bool IsProjectTransitionPromptPending();
// Answers a cancelled load: the "Project load cancelled" overlay and a cancelled "ack".
void ReplyProjectTransitionCancelled(platform::WebView* webView, const std::string& reason);

// True at once without a Song or unsaved changes; otherwise asks Yes/No/Cancel: Yes saves
// (the result of the save), No discards (true), Cancel false.
bool ConfirmSaveOrDiscardUnsavedChanges(GtkWidget* window, Song* song, const std::string& english,
                                        const std::string& spanish);
// Saves the project, asking for a file when it has none; true on success.
bool SaveProjectBeforeDestructiveTransition(GtkWidget* window, Song* song);

}  // namespace tw
