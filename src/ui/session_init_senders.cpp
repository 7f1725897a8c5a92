/*
 * Posts the session snapshot, then queues one core command per cell and one per track. Commands
 * that cannot be queued are counted and logged as one line, not retried.
 */
#include "ui/session_init_senders.h"

#include <mutex>
#include <vector>

#include "app/runtime/log.h"
#include "core/bus/ui_buses.h"
#include "session/song.h"
#include "session/track.h"
#include "ui/web_message.h"

namespace tw {

void PostSessionInitSnapshot(platform::WebView* webView, Song* song, std::optional<bool> fullReset) {
  if (webView == nullptr) return;
  PostJsonToWebView(webView, BuildSessionInitJson(song, fullReset));
}

void SendMainShellSessionInitAndRefreshSpa(platform::WebView* webView, Song* song, std::optional<bool> fullReset) {
  if (webView == nullptr) return;
  PostSessionInitSnapshot(webView, song, fullReset);
  if (song == nullptr) return;
  std::vector<std::pair<int, int>> trackScenes;
  {
    // The lock covers just this copy. Posting works on plain ids and counts, so a track removed
    // meanwhile leaves no dangling pointer.
    std::lock_guard<std::recursive_mutex> lock(song->structureMutex);
    for (Track* track : song->tracks) {
      if (track != nullptr) trackScenes.emplace_back(track->id, static_cast<int>(track->scenes.size()));
    }
  }
  int dropped = 0;
  // A track with 8 scenes takes 9 commands: its cells first, then its own state.
  for (const auto& [trackId, sceneCount] : trackScenes) {
    for (int scene = 0; scene < sceneCount; ++scene) {
      CoreCommand refresh(cmd::RequestCellLayers{trackId, scene});
      if (!TryPostCoreCommand(refresh)) ++dropped;
    }
    CoreCommand republish(cmd::RequestTrackState{trackId});
    if (!TryPostCoreCommand(republish)) ++dropped;
  }
  if (dropped > 0) {
    TW_LOG(1, 1) << "[DIAG] WebViewSignalDropped reason=session_refresh dropped=" << dropped << '\n';
  }
}

}  // namespace tw
