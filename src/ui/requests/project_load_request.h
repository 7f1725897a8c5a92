#pragma once
// "projectLoad": replacing the open session with a project file in two deferred stages (the
// dialog and the unsaved-changes and playback gate, then 250 ms later the load itself), with
// progress on the page. UI thread.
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
// more of the path than an echo (EchoText). A load with a file supersedes the load in flight
// (SupersedeProjectLoadInFlight); until it answers or hands its request to the
// unsaved-changes prompt, it is the load in flight.
void ExecuteProjectLoadRequest(GtkWidget* window, WebViewPtr primary, WebViewPtr fallback, std::string path,
                               SessionInitCallback sendSessionInit, bool skipGate);
// The menu's "load project": the request with an empty path on the main web view.
void PostMenuCommandToUi();
// A session change was asked for after the load in flight: the load gives way, so that the
// session ends as the later request asks. One not yet begun never runs and is answered
// {"ok": false, "cancelled": true, "reason": "superseded", "filepath"} with the cancelled
// overlay; one whose project is already open is announced at once (its reply and
// "projectLoaded"), ahead of the change. Nothing without a load in flight, and no reply when
// its web view session has ended. UI thread.
void SupersedeProjectLoadInFlight();

}  // namespace tw
