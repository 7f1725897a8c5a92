#include "ui/publish/ui_event_pump.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "bus/ui_buses.h"
#include "core/commands/ui_snapshot_builders.h"
#include "engine/audio_server.h"
#include "engine/scoped_audio_engine_pause.h"
#include "session/layers/take_clips.h"
#include "session/song/song.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/requests/midi_map_replies.h"
#include "ui/requests/audio_midi_device_requests.h"
#include "ui/publish/session_refresh.h"
#include "ui/host/web_message.h"
#include "ui/publish/ui_event_json.h"
#include "ui/publish/ui_event_renderers.h"
#include "ui/publish/ui_event_text.h"
#include "ui/publish/ui_publish_clock.h"
#include "ui/publish/ui_pump_state.h"
#include "ui/publish/ui_pump_steps.h"

namespace tw {

std::atomic<uint8_t> MidiPedalSubscribed{0};

namespace {

constexpr int kPumpPeriodMs = 16;
constexpr int kEventsPerRun = 128;

UiPumpState g_pumpState;

struct PendingStructureChange {
  std::atomic<uint8_t> pending{0};
  std::atomic<int64_t> deadlineMs{0};
  std::mutex reasonMutex;
  std::string reason;  // guarded by reasonMutex
};
PendingStructureChange g_structure;

void PostRenderedEvent(platform::WebView* webView, const UiEvent& event) {
  if (PostUiEventAsText(webView, event)) {
    return;
  }
  nlohmann::json message;
  if (UiEventToJson(event, message)) {
    PostJsonToWebView(webView, std::move(message));
  }
}

// The core's answer to a page's request goes as that request's final reply, taken from where it
// was parked. An answer whose request was let go meanwhile (its page's session ended, or a new
// project dropped it) has had its final reply and answers nobody: it is not posted.
void PostLayerRequestAnswer(platform::WebView* webView, const LayerRequestResult& result) {
  if (!result.requestId.empty()) {
    const WebRequestTicketPtr request = TakeParkedWebRequest(result.requestId);
    if (!request || !request->claimFinalReply()) {
      TW_LOG(2, 2) << "[DIAG] WebRequestAnswerDropped request=" << result.op << " reason=released\n";
      return;
    }
  }
  PostJsonToWebView(webView, RenderLayerRequestAckJson(result));
}

void DispatchEvent(platform::WebView* webView, const UiEvent& event, std::optional<TransportChanged>& transport) {
  switch (event.index()) {
    case kUiEventIndex<MasterStateChanged>:
      StoreCachedMasterState(*event.getIf<MasterStateChanged>());
      PostRenderedEvent(webView, event);
      return;
    case kUiEventIndex<PflStateChanged>:
      StoreCachedPflState(*event.getIf<PflStateChanged>());
      PostRenderedEvent(webView, event);
      return;
    case kUiEventIndex<MetronomeStateChanged>:
      StoreCachedMetronomeState(*event.getIf<MetronomeStateChanged>());
      PostRenderedEvent(webView, event);
      return;
    case kUiEventIndex<TransportChanged>:
      transport = *event.getIf<TransportChanged>();
      return;
    case kUiEventIndex<SessionStructureChanged>:
      MarkSpaStructureChanged(event.getIf<SessionStructureChanged>()->reason);
      return;
    case kUiEventIndex<AudioDeviceSelection>:
      ExecuteGetAudioConfigRequest(webView);
      return;
    case kUiEventIndex<MidiMapListChanged>: {
      Song* song = GetRuntimeSong();
      if (song != nullptr && song->projectSessionGeneration.load(std::memory_order_acquire) ==
                                 event.getIf<MidiMapListChanged>()->projectSessionGeneration) {
        MidiMapListCopy copy;
        {
          ScopedAudioEnginePause pause;
          copy = CopyMidiMapList(song, false);
        }
        SendMidiMapListToWebView(webView, "midiMapAllList", song, copy, true, true);
      }
      return;
    }
    case kUiEventIndex<ClipsPoolState>:
      PostClipsPoolState(webView, *event.getIf<ClipsPoolState>());
      return;
    case kUiEventIndex<SessionHistoryState>:
      PostSessionHistoryState(webView, *event.getIf<SessionHistoryState>());
      return;
    case kUiEventIndex<InfoMessage>:
      PostInfoMessage(webView, *event.getIf<InfoMessage>());
      return;
    case kUiEventIndex<PluginSlotsChanged>:
      PostPluginSlotsChangedIfNew(webView, *event.getIf<PluginSlotsChanged>());
      return;
    case kUiEventIndex<RmTakeDeleteResult>:
      ReplyRmTakeDelete(webView, *event.getIf<RmTakeDeleteResult>());
      return;
    case kUiEventIndex<RmTakePromoteResult>:
      ReplyRmTakePromote(webView, *event.getIf<RmTakePromoteResult>());
      return;
    case kUiEventIndex<MidiPanicDone>:
      PostWebAckReply(webView, "midiPanic", nlohmann::json{{"ok", true}});
      return;
    case kUiEventIndex<LayerRequestResult>:
      PostLayerRequestAnswer(webView, *event.getIf<LayerRequestResult>());
      return;
    case kUiEventIndex<BpmNoteBaseCaptured>:
      PostWebAckReply(webView, "bpmNote:captureBase",
                      nlohmann::json{{"ok", true}, {"baseBpm", event.getIf<BpmNoteBaseCaptured>()->baseBpm}});
      return;
    default:
      PostRenderedEvent(webView, event);
      return;
  }
}

// Step 3. Each event is popped under its own short hold of the bus and handled after letting
// go, so no handler runs while the bus is held. A notice becomes the record it stands for here,
// built from the song as it is now (a track's state, a cell's layers).
void DrainEvents(platform::WebView* webView, std::optional<TransportChanged>& transport) {
  for (int handled = 0; handled < kEventsPerRun; ++handled) {
    UiEvent event;
    {
      UiEventBusRef bus = AcquireUiEventBus();
      if (!bus || !bus->tryPop(event)) {
        return;
      }
    }
    try {
      ResolveUiEventNotice(GetRuntimeSong(), AudioServer::instance(), event);
      DispatchEvent(webView, event, transport);
    } catch (...) {
      ReleaseUiEvent(event);
      throw;
    }
    ReleaseUiEvent(event);
  }
}

void LogSessionRebuild(const std::string& verboseText, const std::string& reason) {
  if (IsVerboseLogEnabled(1)) {
    LogLine(1, "PumpMainShellSpaEvents", __LINE__).stream() << verboseText << '\n';
  }
  if (IsLogLevelEnabled(1)) {
    LogLine(1, "PumpMainShellSpaEvents", __LINE__).stream() << "[DIAG] SessionRebuild reason=" << reason << '\n';
  }
}

// Step 9.
void RefreshAfterStructureChange(platform::WebView* webView) {
  if (g_structure.pending.load(std::memory_order_acquire) == 0 ||
      UiPublishNowMs() < g_structure.deadlineMs.load(std::memory_order_acquire)) {
    return;
  }
  g_structure.pending.store(0, std::memory_order_release);
  std::string reason = "structure-change";
  {
    std::lock_guard<std::mutex> lock(g_structure.reasonMutex);
    if (!g_structure.reason.empty()) {
      reason = g_structure.reason;
    }
  }
  LogSessionRebuild("[WV2] TX sessionInit+sceneLayers (structure changed) reason=" + reason, reason);
  SendMainShellSessionInitAndRefreshSpa(webView, GetRuntimeSong(), std::nullopt);
}

// Step 10. A refresh still in flight reads every cell and track when it sends it, so it is not
// stale: the flag waits for it to end, and the refresh that then runs brings what was lost.
void CoarseRefresh(platform::WebView* webView) {
  if (IsSessionRefreshInFlight() || CoarseFullRefreshPending.exchange(0, std::memory_order_acq_rel) == 0) {
    return;
  }
  LogSessionRebuild("[WV2] TX sessionInit+refresh (coarse fallback after dropped granular refresh request)",
                    "coarse-fallback");
  SendMainShellSessionInitAndRefreshSpa(webView, GetRuntimeSong(), std::nullopt);
}

void ScheduleRun(uint64_t token) {
  UiPublishSchedule(kPumpPeriodMs, [token] {
    if (token == 0 || token != GetMainShellSessionGeneration()) {
      return;
    }
    try {
      const WebViewPtr view = GetMainShellWebView();
      PumpMainShellSpaEvents(view.get());
    } catch (const std::exception& error) {
      LogUiException("PumpMainShellSpaEvents", error);
    } catch (...) {
      LogUnknownUiException("PumpMainShellSpaEvents");
    }
    if (token == GetMainShellSessionGeneration()) {
      ScheduleRun(token);
    }
  });
}

}  // namespace

UiPumpState& GetUiPumpState() { return g_pumpState; }

Song* GetEngineRenderedSong() {
  std::shared_ptr<EngineSong> song = AudioServer::instance()->getSong();
  return song ? song->engine_song_handle() : nullptr;
}

void MarkSpaStructureChanged(const char* reason) {
  {
    std::lock_guard<std::mutex> lock(g_structure.reasonMutex);
    g_structure.reason = reason != nullptr ? reason : "structure-change";
  }
  g_structure.deadlineMs.store(UiPublishNowMs() + kPumpPeriodMs, std::memory_order_release);
  g_structure.pending.store(1, std::memory_order_release);
  // The refresh in flight sends a structure that is gone; the one asked for here sends it all.
  CutSessionRefreshInFlight();
}

void PumpMainShellSpaEvents(platform::WebView* webView) {
  if (webView != nullptr) {
    PostCaptureStatusIfDue(webView);
  }
  if (Song* song = GetRuntimeSong()) {
    PumpMidiPedalEvents(webView, *song);
    PumpMidiLearnCompletion(webView, *song);
    // Takes add their clips to the pool on the core thread, into room made here.
    song->keep_clip_pool_room(TakeClips::kPoolRoom);
  }
  std::optional<TransportChanged> transport;
  if (webView != nullptr) {
    DrainEvents(webView, transport);
  }
  // The core's answers that came are out; a new project has dropped the work of the others.
  if (Song* song = GetRuntimeSong()) {
    ReleaseParkedWebRequests(song->projectSessionGeneration.load(std::memory_order_acquire));
  }
  if (transport) {
    StoreCachedTransportState(*transport);
  }
  Song* engineSong = GetEngineRenderedSong();
  const int64_t now = (transport || engineSong != nullptr) ? UiPublishNowMs() : 0;
  UiPumpState& state = GetUiPumpState();
  if (transport && now - state.lastTransportMs >= kPumpPeriodMs) {
    state.lastTransportMs = now;
    UiEvent event = UiEvent::From(*transport);
    PostRenderedEvent(webView, event);
  }
  PostSessionRecordState(webView, now);
  PostRecordInputLoss(webView, UiPublishNowMs());
  if (engineSong != nullptr && !RunPluginLatencyReport(webView, now)) {
    return;
  }
  if (engineSong != nullptr) {
    RunMeters(webView, engineSong, now);
  }
  PostEnginePerf(webView, engineSong, now);
  RefreshAfterStructureChange(webView);
  CoarseRefresh(webView);
}

void StartMainShellEventPump(uint64_t token) {
  if (token == 0 || token != GetMainShellSessionGeneration()) {
    return;
  }
  ScheduleRun(token);
}

void ResetUiEventPumpForTesting() {
  CutSessionRefreshInFlight();
  g_pumpState = UiPumpState{};
  g_structure.pending.store(0);
  g_structure.deadlineMs.store(0);
  std::lock_guard<std::mutex> lock(g_structure.reasonMutex);
  g_structure.reason.clear();
}

}  // namespace tw
