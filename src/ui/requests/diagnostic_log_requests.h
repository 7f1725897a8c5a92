#pragma once
// The diagnostics section's two requests: open the log folder, or the log file itself, on the
// desktop, creating them first when missing. UI thread.
#include <string>

#include "platform/web_view.h"

namespace tw {

// "diagnosticLog:openDirectory" and "diagnosticLog:openFile": {"ok", "path", "exists"}.
void ExecuteDiagnosticLogOpenDirectoryRequest(platform::WebView* webView);
void ExecuteDiagnosticLogOpenFileRequest(platform::WebView* webView);
// The folder of the log file; the current folder when the log path has no folder part.
std::string GetDiagnosticLogDirectory();

}  // namespace tw
