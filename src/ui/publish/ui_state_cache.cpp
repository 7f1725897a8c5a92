#include "ui/publish/ui_state_cache.h"

namespace tw {

// Nothing is cached and nothing is pumped until state publishing is in place.
void ClearCachedTransportState() {}
void ClearCachedMasterState() {}
void ClearCachedPflState() {}
void ClearCachedMetronomeState() {}
void PumpMainShellSpaEvents(platform::WebView*) {}

}  // namespace tw
