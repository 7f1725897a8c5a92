#include "ui/publish/session_refresh.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "runtime/ui_dispatch.h"
#include "bus/ui_buses.h"
#include "core/commands/cell_launch_operations.h"
#include "core/commands/ui_snapshot_builders.h"
#include "engine/audio_server.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/publish/plugin_latency_report.h"
#include "ui/publish/plugin_slot_snapshots.h"
#include "ui/publish/session_init_senders.h"
#include "ui/publish/ui_event_json.h"
#include "ui/publish/ui_event_renderers.h"

namespace tw {

namespace {

template <class T>
class CachedState {
 public:
  void store(const T& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = record;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.reset();
  }
  bool get(T& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_) {
      return false;
    }
    out = *value_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

CachedState<TransportChanged> g_transport;
CachedState<MasterStateChanged> g_master;
CachedState<PflStateChanged> g_pfl;
CachedState<MetronomeStateChanged> g_metronome;

// Renders a cached record as its event would be and posts it.
template <class T>
void PostRendered(platform::WebView* webView, T record) {
  UiEvent event = UiEvent::From(record);
  nlohmann::json message;
  const bool rendered = UiEventToJson(event, message);
  ReleaseUiEvent(event);
  if (rendered) {
    PostJsonToWebView(webView, std::move(message));
  }
}

template <class P>
bool PostCommand(const P& payload) {
  CoreCommand command{payload};
  if (TryPostCoreCommand(command)) {
    return true;
  }
  ReleaseCoreCommand(command);
  return false;
}

void LogDroppedRefresh(const char* function, const char* type, int dropped) {
  if (IsLogLevelEnabled(2)) {
    LogLine(2, function, __LINE__).stream() << "[DIAG] WebViewSignalDropped type=" << type
                                            << " droppedRequests=" << dropped
                                            << " cmdDroppedTotal=" << CoreCommandQueueDroppedCount()
                                            << " fallback=coarse-full-refresh\n";
  }
  CoarseFullRefreshPending.store(1, std::memory_order_release);
}

// The tracks of the song in order, with their cell counts, read under the song's lock.
struct TrackCells {
  int32_t trackId = -1;
  size_t cells = 0;
};
std::vector<TrackCells> ListTrackCells(Song& song) {
  std::vector<TrackCells> list;
  song.for_each_track([&list](Track* track) {
    if (track != nullptr) {
      list.push_back({track->id, track->scenes.size()});
    }
  });
  return list;
}

// The layers of every cell, built here from the song as the event pump builds a cell's record:
// one cell under each hold of the song's lock, so the core never waits longer than one cell
// takes. A cell whose layers' playback snapshots are not current yet is left to the core, which
// publishes it once they are (command 186); only those few cells reach the core.
void QueueMainShellSceneLayersRefreshForSpa(platform::WebView* webView, Song& song,
                                            const std::vector<TrackCells>& tracks) {
  const AudioServer* audio = AudioServer::instance();
  int dropped = 0;
  for (const TrackCells& track : tracks) {
    for (size_t scene = 0; scene < track.cells; ++scene) {
      const auto sceneId = static_cast<int32_t>(scene);
      std::optional<SceneLayersChanged> record;
      {
        std::lock_guard lock(song.structureMutex);
        if (CellLayersReadyToPublish(&song, audio, track.trackId, sceneId)) {
          record = makeSceneLayersChanged(&song, track.trackId, sceneId);
        }
      }
      if (record) {
        PostSceneLayersText(webView, *record);
      } else if (!PostCommand(cmd::RequestCellLayers{track.trackId, sceneId})) {
        ++dropped;
      }
    }
  }
  if (dropped > 0) {
    LogDroppedRefresh("QueueMainShellSceneLayersRefreshForSpa", "sceneLayersRefresh", dropped);
  }
}

// Every track's state, built here as the event pump builds it, each under its own hold of the lock.
void QueueMainShellTrackStatesRefreshForSpa(platform::WebView* webView, Song& song,
                                            const std::vector<TrackCells>& tracks) {
  for (const TrackCells& track : tracks) {
    PostTrackStateText(webView, makeTrackState(&song, track.trackId));
  }
}

void RefreshMasterAndPfl(platform::WebView* webView) {
  MasterStateChanged master;
  if (TryGetCachedMasterState(master)) {
    PostRendered(webView, std::move(master));
  } else if (!PostCommand(cmd::RequestMasterOutChannels{}) && IsVerboseLogEnabled(1)) {
    LogLine(1, "SendMainShellSessionInitAndRefreshSpa", __LINE__).stream()
        << "[WV2][WARN] sessionInit/full refresh dropped RequestMasterOutChannels (no cached masterState available)\n";
  }
  PflStateChanged pfl;
  if (TryGetCachedPflState(pfl)) {
    PostRendered(webView, std::move(pfl));
  } else if (!PostCommand(cmd::RequestPflOutChannels{}) && IsVerboseLogEnabled(1)) {
    LogLine(1, "SendMainShellSessionInitAndRefreshSpa", __LINE__).stream()
        << "[WV2][WARN] sessionInit/full refresh dropped RequestPflOutChannels (no cached pflState available)\n";
  }
}

}  // namespace

void StoreCachedTransportState(const TransportChanged& record) { g_transport.store(record); }
void StoreCachedMasterState(const MasterStateChanged& record) { g_master.store(record); }
void StoreCachedPflState(const PflStateChanged& record) { g_pfl.store(record); }
void StoreCachedMetronomeState(const MetronomeStateChanged& record) { g_metronome.store(record); }
void ClearCachedTransportState() { g_transport.clear(); }
void ClearCachedMasterState() { g_master.clear(); }
void ClearCachedPflState() { g_pfl.clear(); }
void ClearCachedMetronomeState() { g_metronome.clear(); }
bool TryGetCachedTransportState(TransportChanged& out) { return g_transport.get(out); }
bool TryGetCachedMasterState(MasterStateChanged& out) { return g_master.get(out); }
bool TryGetCachedPflState(PflStateChanged& out) { return g_pfl.get(out); }
bool TryGetCachedMetronomeState(MetronomeStateChanged& out) { return g_metronome.get(out); }

void SendMainShellSessionInitToWebView(platform::WebView* webView, Song* song, std::optional<bool> fullReset) {
  if (webView == nullptr) {
    return;
  }
  PostSessionInitSnapshot(webView, song, fullReset);
}

void SendCachedTransportStateToWebView(platform::WebView* webView) {
  if (webView == nullptr) {
    return;
  }
  TransportChanged transport;
  if (TryGetCachedTransportState(transport)) {
    PostRendered(webView, transport);
  }
}

void SendMainShellMetronomeStateToWebView(platform::WebView* webView) {
  if (webView == nullptr) {
    return;
  }
  MetronomeStateChanged metronome;
  if (TryGetCachedMetronomeState(metronome)) {
    PostRendered(webView, metronome);
  } else if (!PostCommand(cmd::RequestMetronomeState{}) && IsVerboseLogEnabled(1)) {
    LogLine(1, "SendMainShellMetronomeStateToWebView", __LINE__).stream()
        << "[WV2][WARN] SendMainShellMetronomeStateToWebView dropped RequestMetronomeState (no cached state "
           "available)\n";
  }
}

void SendMainShellSessionInitAndRefreshSpa(platform::WebView* webView, Song* song, std::optional<bool> fullReset) {
  if (webView == nullptr) {
    return;
  }
  if (fullReset.value_or(false)) {
    ClearCachedTransportState();
    ClearCachedMasterState();
    ClearCachedPflState();
    ClearCachedMetronomeState();
    ClearPluginSlotSnapshots();
  }
  SendMainShellSessionInitToWebView(webView, song, fullReset);
  // The page rebuilds its whole picture from the snapshot, the latency report included.
  ForgetSentPluginLatencyReport();
  // One list of tracks for both steps. A structure change the core makes meanwhile announces
  // itself with another refresh, which brings the page what this one read before it.
  const std::vector<TrackCells> tracks = song != nullptr ? ListTrackCells(*song) : std::vector<TrackCells>{};
  if (song != nullptr) {
    QueueMainShellSceneLayersRefreshForSpa(webView, *song, tracks);
  }
  SendCachedTransportStateToWebView(webView);
  SendMainShellMetronomeStateToWebView(webView);
  if (song != nullptr) {
    QueueMainShellTrackStatesRefreshForSpa(webView, *song, tracks);
  }
  // From here on a failure only costs the rest of the refresh; the page keeps what it has.
  try {
    RefreshMasterAndPfl(webView);
  } catch (...) {
    LogUiExceptionPtr("RefreshMasterAndPfl", std::current_exception());
  }
}

}  // namespace tw
