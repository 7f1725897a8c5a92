#pragma once
// "newProject": replacing the open project with a new one from the preferences (it also closes
// a project), after asking what to do with unsaved changes and whether playback may stop. The
// menu and keyboard reach it too. UI thread.
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"
#include "ui/publish/session_init.h"

namespace tw {

// "close" (default false) closes the project: an empty one is made, as with "empty" (read only
// when "close" is false). `confirmed` is true when the user's answer to the prompt runs the
// request again. Without a Song answers "songNotAvailable". A load in flight is superseded before
// the gate (SupersedeProjectLoadInFlight), so a load sent earlier never follows the new
// project. A transition prompt still open when the new project is made is withdrawn.
void ExecuteNewProjectRequest(platform::WebView* webView, const nlohmann::json& request,
                              const SessionInitCallback& sendSessionInit, bool confirmed);
// The menu's and keyboard's new project: {"empty": empty} on the main web view.
void ExecuteNewProjectFromMenu(bool empty);

}  // namespace tw
