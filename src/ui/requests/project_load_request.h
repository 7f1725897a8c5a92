#pragma once
// "projectLoad": replacing the open session with a project file in two deferred stages (the
// dialog and the unsaved-changes and playback gate, then 250 ms later the load itself), with
// progress on the page. UI thread.
#include <cstdint>
#include <string>

#include "ui/publish/session_init.h"
#include "ui/host/web_message.h"

typedef struct _GtkWidget GtkWidget;

namespace tw {

// Captures the session generation and its arguments and queues the first stage; returns at
// once. Messages go to `primary`, or to `fallback` when it is null; the later stages run as the
// request being handled, so their replies answer it. A transition prompt still open when the
// load goes ahead, or shown before the load itself, is withdrawn. A path longer than the
// system takes is answered at once, "ok" false with "error" "pathTooLong"; no reply repeats
// more of the path than an echo (EchoText).
void ExecuteProjectLoadRequest(GtkWidget* window, WebViewPtr primary, WebViewPtr fallback, std::string path,
                               SessionInitCallback sendSessionInit, bool skipGate);
// The menu's "load project": the request with an empty path on the main web view.
void PostMenuCommandToUi();
// Waits (75 ms steps, at most `attemptsLeft`) until no plug-in restore has been pending at
// three checks in a row, then hides the overlay, answers the load (an "ack" of op
// "projectLoad") and posts "projectLoaded".
void FinalizeProjectLoadAfterDeferredPluginRestores(WebViewPtr webView, std::string path, uint64_t generation,
                                                    int attemptsLeft, int quietCount);

}  // namespace tw
