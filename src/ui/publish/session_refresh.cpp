#include "ui/publish/session_refresh.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "bus/ui_buses.h"
#include "core/commands/cell_launch_operations.h"
#include "core/commands/ui_snapshot_builders.h"
#include "engine/audio_server.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/publish/plugin_latency_report.h"
#include "ui/publish/plugin_slot_snapshots.h"
#include "ui/publish/session_init_senders.h"
#include "ui/publish/ui_event_json.h"
#include "ui/publish/ui_event_renderers.h"
#include "ui/publish/ui_publish_clock.h"

namespace tw {

namespace {

// The pause between two slices of a refresh while it has room: one loop turn, in which
// the page's requests and the pump's runs that are due go first.
constexpr int kSliceGapMs = 1;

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

// The view a refresh may keep across loop turns: the main web view when it is the one given.
// Any other view could be gone by the next turn.
WebViewPtr KeepView(platform::WebView* webView) {
  WebViewPtr main = GetMainShellWebView();
  return main && main.get() == webView ? main : nullptr;
}

// The refresh texts the page may not have taken yet, of the refresh going out and of those cut
// before it (their texts are on their way all the same), as ranges of the web view's marks: (the
// mark before the first, the last]. UI thread only.
class RefreshTexts {
 public:
  // Keeps the ranges only while they are of `view`: another view, or marks that went back (a
  // view made anew), start them afresh.
  void follow(platform::WebView* view) {
    if (view != view_ || view->PostedMark() < last_) {
      ranges_.clear();
      last_ = 0;
    }
    view_ = view;
  }

  // Notes what `view` was posted between the marks `before` and `after` as refresh texts.
  void note(platform::WebView* view, uint64_t before, uint64_t after) {
    follow(view);
    if (after > before) {
      ranges_.emplace_back(before, after);
      last_ = after;
    }
  }

  // How many texts `view` may be posted for the refresh now: the view's run window, or the other
  // texts the page has not taken yet when those are more, less the refresh texts it has not.
  size_t room(platform::WebView* view) {
    follow(view);
    const uint64_t taken = view->TakenMark();
    while (!ranges_.empty() && ranges_.front().second <= taken) {
      ranges_.pop_front();
    }
    size_t refresh = 0;
    for (const auto& [before, last] : ranges_) {
      refresh += static_cast<size_t>(last - std::max(before, taken));
    }
    const uint64_t untaken = view->PostedMark() - taken;
    const size_t others = untaken > refresh ? static_cast<size_t>(untaken - refresh) : 0;
    const size_t allowed = std::max(view->RunWindow(), others);
    return allowed > refresh ? allowed - refresh : 0;
  }

 private:
  platform::WebView* view_ = nullptr;
  uint64_t last_ = 0;
  std::deque<std::pair<uint64_t, uint64_t>> ranges_;
};

RefreshTexts g_refreshTexts;

// One full refresh after its snapshot: every cell's layers, the cached transport and metronome,
// every track's state, then master and PFL, in that order, a slice at a time. Each record is
// read from the song (or its cache) when its slice sends it, so nothing it sends is older than
// what the pump posted before it.
// A slice goes when the run has room (RefreshTexts): while the page keeps up, no more refresh
// texts are on their way than its web view's run window, so that a reply posted meanwhile waits
// for little of them; while the page is behind with what else it was sent (a busy page's replies,
// the pump's events, the transport and meters of a playing set), as many as those others, so that
// the run goes on at the page's pace however much else the page is sent, and a reply waits for no
// more of it than for what was posted before it anyway.
class RefreshRun {
 public:
  RefreshRun(platform::WebView* webView, WebViewPtr kept, Song* song)
      : webView_(webView),
        kept_(std::move(kept)),
        song_(song),
        sessionGeneration_(GetMainShellSessionGeneration()),
        projectGeneration_(song != nullptr ? song->projectSessionGeneration.load(std::memory_order_acquire) : 0),
        // One list of tracks for the whole run. A structure change the core makes meanwhile
        // announces itself with another refresh, which cuts this one.
        tracks_(song != nullptr ? ListTrackCells(*song) : std::vector<TrackCells>{}) {}

  // Whether the run may go on in a later turn: its web view session, view, song and project
  // are the ones it began with.
  bool stillCurrent() const {
    if (GetMainShellSessionGeneration() != sessionGeneration_ || GetMainShellWebView() != kept_) {
      return false;
    }
    return song_ == nullptr || (GetRuntimeSong() == song_ &&
                                song_->projectSessionGeneration.load(std::memory_order_acquire) == projectGeneration_);
  }

  platform::WebView* view() const { return webView_; }

  // How many texts the run may post now (see the class comment); 0 until the page takes more.
  size_t room() const { return g_refreshTexts.room(webView_); }

  // Sends what `budget` units allow (a cell counts one plus its layers, every other record one),
  // and about as many messages as `room` (a step may post one more); true once the last piece has
  // gone. Counts, not the clock, bound a slice, so that where a refresh is cut does not hang on
  // the machine's load.
  bool sendSlice(int budget, size_t room) {
    const uint64_t before = webView_->PostedMark();
    const bool done = sendSliceTexts(budget, room);
    if (kept_) {
      g_refreshTexts.note(webView_, before, webView_->PostedMark());
    }
    return done;
  }

 private:
  enum class Step { kCells, kCachedStates, kTrackStates, kMasterAndPfl, kDone };

  bool sendSliceTexts(int budget, size_t room) {
    budget_ = budget;
    room_ = room;
    while (hasRoom()) {
      switch (step_) {
        case Step::kCells:
          sendCells();
          break;
        case Step::kCachedStates:
          SendCachedTransportStateToWebView(webView_);
          SendMainShellMetronomeStateToWebView(webView_);
          spend(2, 2);
          step_ = Step::kTrackStates;
          next_ = 0;
          break;
        case Step::kTrackStates:
          sendTrackStates();
          break;
        case Step::kMasterAndPfl:
          // From here on a failure only costs the rest of the refresh; the page keeps what it has.
          try {
            RefreshMasterAndPfl(webView_);
          } catch (...) {
            LogUiExceptionPtr("RefreshMasterAndPfl", std::current_exception());
          }
          step_ = Step::kDone;
          return true;
        case Step::kDone:
          return true;
      }
    }
    return step_ == Step::kDone;
  }

  bool hasRoom() const { return budget_ > 0 && room_ > 0; }
  void spend(int units, size_t messages) {
    budget_ -= units;
    room_ -= std::min(messages, room_);
  }

  // The layers of the cells, built here from the song as the event pump builds a cell's record:
  // one cell under each hold of the song's lock, so the core never waits longer than one cell
  // takes. A cell whose layers' playback snapshots are not current yet is left to the core, which
  // publishes it once they are (command 186); only those few cells reach the core.
  void sendCells() {
    const AudioServer* audio = AudioServer::instance();
    while (track_ < tracks_.size() && hasRoom()) {
      const TrackCells& track = tracks_[track_];
      if (next_ >= track.cells) {
        ++track_;
        next_ = 0;
        continue;
      }
      const auto sceneId = static_cast<int32_t>(next_++);
      std::optional<SceneLayersChanged> record;
      {
        std::lock_guard lock(song_->structureMutex);
        if (CellLayersReadyToPublish(song_, audio, track.trackId, sceneId)) {
          record = makeSceneLayersChanged(song_, track.trackId, sceneId);
        }
      }
      if (record) {
        spend(1 + static_cast<int>(record->layers.size()), 1);
        PostSceneLayersText(webView_, *record);
      } else {
        spend(1, 0);
        if (!PostCommand(cmd::RequestCellLayers{track.trackId, sceneId})) {
          ++droppedCells_;
        }
      }
    }
    if (track_ >= tracks_.size()) {
      if (droppedCells_ > 0) {
        LogDroppedRefresh("QueueMainShellSceneLayersRefreshForSpa", "sceneLayersRefresh", droppedCells_);
      }
      step_ = Step::kCachedStates;
    }
  }

  // Every track's state, built here as the event pump builds it, each under its own hold of the lock.
  void sendTrackStates() {
    for (; next_ < tracks_.size() && hasRoom(); spend(1, 1)) {
      PostTrackStateText(webView_, makeTrackState(song_, tracks_[next_++].trackId));
    }
    if (next_ >= tracks_.size()) {
      step_ = Step::kMasterAndPfl;
    }
  }

  platform::WebView* webView_;
  WebViewPtr kept_;  // keeps webView_ alive across turns; null for a run sent whole
  Song* song_;
  uint64_t sessionGeneration_;
  uint64_t projectGeneration_;
  std::vector<TrackCells> tracks_;
  Step step_ = Step::kCells;
  size_t track_ = 0;  // the track whose cells go next
  size_t next_ = 0;   // the next cell of that track, then the next track state
  int droppedCells_ = 0;
  int budget_ = 0;   // the units the slice being sent may still spend
  size_t room_ = 0;  // and the messages it may still post
};

// The refresh whose slices are still to go (null when none) and the number that every new
// refresh and every cut moves, so that a slice scheduled for an earlier one does nothing. UI
// thread only.
std::unique_ptr<RefreshRun> g_run;
uint64_t g_runSerial = 0;

void ScheduleNextSlice(RefreshRun& run, uint64_t serial);

// Sends the run's slices while it has room, a turn's few at most: a batch then crosses as large as
// the page's pace lets it, not a slice at a time, as each crossing costs a trip between the
// processes. True once the last piece has gone.
bool SendTurn(RefreshRun& run, uint64_t serial) {
  int slices = 0;
  for (size_t room = run.room(); room > 0; room = run.room()) {
    if (run.sendSlice(kSessionRefreshSliceUnits, room)) {
      return true;
    }
    if (serial != g_runSerial || ++slices >= kSessionRefreshSlicesPerTurn) {
      break;
    }
  }
  return false;
}

void ContinueRefresh(uint64_t serial) {
  if (serial != g_runSerial || !g_run) {
    return;
  }
  if (!g_run->stillCurrent()) {
    CutSessionRefreshInFlight();
    return;
  }
  // Held here for the slice: whatever the posting sets off (a cut, another refresh) finds no
  // run to free under it.
  std::unique_ptr<RefreshRun> run = std::move(g_run);
  bool done = true;
  try {
    done = SendTurn(*run, serial);
  } catch (...) {
    LogUiExceptionPtr("SendMainShellSessionInitAndRefreshSpa", std::current_exception());
  }
  if (done || serial != g_runSerial) {
    return;
  }
  g_run = std::move(run);
  ScheduleNextSlice(*g_run, serial);
}

// The next slice is built once the run has room: at the loop's next turn when it has, else once
// the page has taken more of what crossed. What the UI thread posts meanwhile (a reply, the
// pump's events) then leaves ahead of the refresh's rest, and as each record is read when its
// slice is built, none leaves after a newer one the pump posted.
void ScheduleNextSlice(RefreshRun& run, uint64_t serial) {
  std::function<void()> next = [serial] { ContinueRefresh(serial); };
  platform::WebView* view = run.view();
  if (run.room() > 0) {
    UiPublishSchedule(kSliceGapMs, std::move(next));
  } else {
    // Whatever the page takes may give the run room.
    view->CallWhenTaken(view->TakenMark() + 1, std::move(next));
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
  // The page is about to be given the whole session again: what an earlier refresh still had
  // to send is stale.
  CutSessionRefreshInFlight();
  if (fullReset.value_or(false)) {
    ClearCachedTransportState();
    ClearCachedMasterState();
    ClearCachedPflState();
    ClearCachedMetronomeState();
    ClearPluginSlotSnapshots();
  }
  WebViewPtr kept = KeepView(webView);
  const bool sendWhole = kept == nullptr;
  const uint64_t beforeSnapshot = webView->PostedMark();
  SendMainShellSessionInitToWebView(webView, song, fullReset);
  if (!sendWhole) {
    g_refreshTexts.note(webView, beforeSnapshot, webView->PostedMark());
  }
  // The page rebuilds its whole picture from the snapshot, the latency report included.
  ForgetSentPluginLatencyReport();
  auto run = std::make_unique<RefreshRun>(webView, std::move(kept), song);
  if (sendWhole) {
    run->sendSlice(std::numeric_limits<int>::max(), std::numeric_limits<size_t>::max());
    return;
  }
  // The first slice goes at once (a small session's whole refresh when the page keeps up); the
  // rest between the loop's other work, so that the page's requests are answered meanwhile.
  if (run->sendSlice(kSessionRefreshSliceUnits, run->room())) {
    return;
  }
  g_run = std::move(run);
  ScheduleNextSlice(*g_run, g_runSerial);
}

bool IsSessionRefreshInFlight() { return g_run != nullptr; }

void CutSessionRefreshInFlight() {
  ++g_runSerial;
  g_run.reset();
}

}  // namespace tw
