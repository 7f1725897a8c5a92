#pragma once
// The page's preferences: reading them ("getPreferences"), writing them back member by member
// under each member's rule ("setPreferences"), the zoom preview and the layout width, and the
// one way other requests store a changed preferences record. UI thread.
#include <nlohmann/json_fwd.hpp>

#include "bus/core_command.h"
#include "platform/web_view.h"
#include "runtime/song_settings.h"

namespace tw {

// "setPreferences": reads every known member into a copy of the current preferences, queues
// their runtime part for the core, then updates the plug-in library, saves, re-prepares the
// metronome click, stores an "audioMidi" choice unapplied, publishes and applies the zoom.
// `controller` (may be null) is the view whose zoom follows "uiZoomPercent". A request naming a
// folder or file by a path longer than the system takes is refused whole, "ok" false with
// "error" "pathTooLong", and changes nothing.
void ExecuteSetPreferencesRequest(platform::WebView* webView, platform::WebView* controller,
                                  const nlohmann::json& request);
// "getPreferences": "preferencesState", held back while plug-in restores run.
void ExecuteGetPreferencesRequest(platform::WebView* webView, const nlohmann::json& request);
// "previewUiZoom": shows the zoom at once without storing it; answers nothing.
void ExecutePreviewUiZoomRequest(platform::WebView* controller, const nlohmann::json& request);
// "setUiLayoutState": stores the master inspector width when it changed.
void ExecuteSetUiLayoutStateRequest(platform::WebView* webView, const nlohmann::json& request);

// Publishes `settings`, then saves them to the preferences file when a Song is published.
void PublishAndSavePreferences(const SongSettings& settings);
// The preferences' runtime part as the core's command; the routing lists only with
// `routingGiven`.
CoreCommand BuildPreferencesRuntimeCommand(const SongSettings& settings, bool routingGiven);

// A fade length: a value that is not finite keeps `current`; otherwise within
// 0..settings.layerFadeMsMax.
double ClampLayerFadeMs(const SongSettings& settings, double value, double current);
int ClampPercent(int value);

}  // namespace tw
