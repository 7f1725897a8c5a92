#pragma once
// The page's session snapshot requests ("getSession", answered once plug-in restores are quiet,
// and "rebuildSession", a fresh session from the preferences) and its global undo and redo.
// UI thread.
#include <cstdint>

#include "platform/web_view.h"
#include "ui/publish/session_init.h"
#include "ui/host/web_message.h"

namespace tw {

// "getSession": the snapshot through `sendSessionInit`, at once or once plug-in restores have
// been quiet for three checks 75 ms apart (at most 160 checks); nothing once the web view
// session changed.
void ExecuteGetSessionRequest(platform::WebView* webView, const SessionInitCallback& sendSessionInit);
// One check of a deferred "getSession".
void FinalizeDeferredGetSessionRequest(WebViewPtr webView, const SessionInitCallback& sendSessionInit,
                                       uint64_t sessionGeneration, int attemptsLeft, int quietRounds);
// "rebuildSession": stops the transport and builds a new session from the preferences with the
// engine paused for the rebuild (resumed on every way out), then sends the snapshot. A
// transition prompt still open is withdrawn, and a load in flight superseded.
void ExecuteRebuildSessionRequest(platform::WebView* webView, const SessionInitCallback& sendSessionInit);

// "sessionUndo" and "sessionRedo": queue the history step and answer at once.
void ExecuteSessionUndoRequest(platform::WebView* webView);
void ExecuteSessionRedoRequest(platform::WebView* webView);

}  // namespace tw
