#pragma once
// The state the event pump keeps between runs so that it does not resend unchanged values,
// and the pump itself. UI thread.
#include "platform/web_view.h"

namespace tw {

// Forget the cached state so that a new page gets it again.
void ClearCachedTransportState();
void ClearCachedMasterState();
void ClearCachedPflState();
void ClearCachedMetronomeState();
// One run of the page event pump on the view.
void PumpMainShellSpaEvents(platform::WebView* webView);

}  // namespace tw
