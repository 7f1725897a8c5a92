// The status messages and late replies the event pump builds itself: capture status, MIDI
// learn completion, history, clips pool, information notices, record-monitor take replies and
// the session recording state.
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/log.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "engine/audio_server.h"
#include "engine/scoped_audio_engine_pause.h"
#include "session/song/song.h"
#include "midimap/midi_map_history_edit.h"
#include "ui/requests/midi_map_replies.h"
#include "ui/publish/rm_takes_list.h"
#include "ui/publish/session_refresh.h"
#include "ui/publish/ui_capture_status_source.h"
#include "ui/publish/ui_event_json.h"
#include "ui/publish/ui_pump_state.h"
#include "ui/publish/ui_pump_steps.h"
#include "ui/host/request_ids.h"
#include "video/video_capture_service.h"

namespace tw {
namespace {

// Empty in normal running, which makes PostCaptureStatusIfDue ask the capture service; once a test
// sets it, each run takes its status from here.
std::function<VideoCaptureStatus()> g_captureStatusSource;

// Only state 4 depends on isLive: a finished stream reads "ended", a finished file "saved". Values
// outside 1 to 5, 0 included, read "idle", so the page gets a phase for any state.
const char* CapturePhase(uint8_t state, bool isLive) {
  switch (state) {
    case 1:
      return "starting";
    case 2:
      return "recording";
    case 3:
      return "stopping";
    case 4:
      return isLive ? "ended" : "saved";
    case 5:
      return "error";
    default:
      return "idle";
  }
}

// Tells whether an event still belongs to the open project. Events carry the generation they were
// made under; with no Song, or after the Song's generation has moved on, the answer is false and
// the callers drop the event unposted.
bool IsCurrentGeneration(uint64_t generation) {
  Song* song = GetRuntimeSong();
  return song != nullptr && song->projectSessionGeneration.load(std::memory_order_acquire) == generation;
}

// Keeps the order of the entries. Starting from an explicit array makes an empty history go out as
// [] and not as null.
nlohmann::json HistoryEntries(const std::vector<SessionHistoryEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const SessionHistoryEntry& entry : entries) {
    out.push_back(nlohmann::json{{"text", std::string(entry.label)}, {"steps", static_cast<uint32_t>(entry.count)}});
  }
  return out;
}

}  // namespace

void SetCaptureStatusSourceForTesting(std::function<VideoCaptureStatus()> source) {
  g_captureStatusSource = std::move(source);
}

void PostCaptureStatusIfDue(platform::WebView* webView) {
  // One copy serves the decision, the log line and the message, so the three describe the same
  // moment.
  const VideoCaptureStatus status =
      g_captureStatusSource ? g_captureStatusSource() : VideoCaptureService::instance().getStatus();
  UiPumpState& state = GetUiPumpState();
  // Whole seconds: 2999 ms gives 2 and 3000 ms gives 3, so a recording is reported when this
  // number moves, not on every run.
  const uint64_t second = static_cast<uint64_t>(status.elapsedMs / 1000);
  const bool versionChanged = status.stateVersion != state.lastCaptureVersion;
  // The second counts only in state 2, "recording"; any other state needs a new version. Both
  // remembered values start at UINT64_MAX, so the first run normally sees a changed version and
  // posts even an idle capture.
  if (!versionChanged && !(status.state == 2 && second != state.lastCaptureSecond)) {
    return;
  }
  state.lastCaptureVersion = status.stateVersion;
  state.lastCaptureSecond = second;
  // Only version changes are logged; the once-a-second progress posts would otherwise fill the log
  // for as long as a recording lasts.
  if (versionChanged && IsLogLevelEnabled(2)) {
    LogLine(2, "PumpMainShellSpaEvents", __LINE__).stream()
        << "[VIDEO] Capture phase=" << static_cast<int>(status.state)
        << " droppedAudioBlocks=" << status.droppedAudioBlocks << " audioReceived=" << status.audioBlocks
        << " audioSignal=" << status.nonSilentAudioBlocks << " error=" << status.message << '\n';
  }
  PostJsonToWebView(webView, nlohmann::json{{"type", status.isLive ? "youtubeLiveState" : "videoCaptureState"},
                                            {"phase", CapturePhase(status.state, status.isLive)},
                                            {"path", status.outputPath},
                                            {"error", status.message},
                                            {"elapsedMs", status.elapsedMs},
                                            {"audioBlocksDropped", status.droppedAudioBlocks},
                                            {"audioBlocksReceived", status.audioBlocks},
                                            {"audioBlocksWithSignal", status.nonSilentAudioBlocks}});
}

// Works in two stages that each open their own history edit: first a waiting capture is flushed
// into the Song, then a completed calibration is finalized and answered. The completion test comes
// after the flush so that it sees the state the flush leaves.
void PumpMidiLearnCompletion(platform::WebView* webView, Song& song) {
  if (song.learnCapturePending.load(std::memory_order_acquire) ||
      song.learnCaptureDiscard.load(std::memory_order_acquire)) {
    // The history's snapshots are read under the mapping locks alone, before and after the hold.
    ScopedMidiMappingHistoryEdit history(&song, "MIDI Learn");
    // Declared after the history edit and so destroyed before it: the engine resumes first, then
    // the edit closes. Swapping the two would stretch the pause over the history's work.
    ScopedAudioEnginePause pause;
    song.flush_pending_midi_learn_capture();
  }
  if (!song.is_cc_calibration_capture_complete()) {
    return;
  }
  // Read before finalizing, so that the reply names the capture that completed whatever finalizing
  // does to the Song's field.
  const uint64_t captureId = song.ccLearnCaptureId.load(std::memory_order_acquire);
  const JsonMembers payload{{"captureId", captureId}};
  bool applied = false;
  {
    // The block ends the pause and then the history edit before anything is sent, so building the
    // mapping list and the reply does not hold up the audio.
    ScopedMidiMappingHistoryEdit history(&song, "Learn MIDI CC Values");
    ScopedAudioEnginePause pause;
    applied = song.finalize_cc_calibration_capture();
  }
  if (applied) {
    // The refreshed list goes out ahead of the OK reply, so the page already has the new mappings
    // when it learns that the capture is done. A failed finalize sends the error reply alone.
    SendMidiMapListToWebView(webView, "midiMapAllList", &song, false, true, true);
    SendMidiMapOkReply(webView, "midiMap:learnCcButtonComplete", payload, std::nullopt);
  } else {
    SendMidiMapErrorReply(webView, "midiMap:learnCcButtonComplete", "mapping changed or CC calibration invalid", payload,
                          std::nullopt);
  }
}

void PostSessionHistoryState(platform::WebView* webView, const SessionHistoryState& h) {
  // A history state queued before another project was opened would show undo texts of the wrong
  // session.
  if (!IsCurrentGeneration(h.sessionGeneration)) {
    return;
  }
  PostJsonToWebView(webView, nlohmann::json{{"type", "sessionHistoryState"},
                                            {"canUndo", h.canUndo},
                                            {"canRedo", h.canRedo},
                                            {"undoText", h.undoText},
                                            {"redoText", h.redoText},
                                            {"revision", h.revision},
                                            {"sessionGeneration", h.sessionGeneration},
                                            {"undoEntries", HistoryEntries(h.undoEntries)},
                                            {"redoEntries", HistoryEntries(h.redoEntries)}});
}

void PostClipsPoolState(platform::WebView* webView, const ClipsPoolState& pool) {
  // The clip ids belong to one project, so a pool state from an earlier generation is dropped
  // whole.
  if (!IsCurrentGeneration(pool.projectSessionGeneration)) {
    return;
  }
  nlohmann::json items = nlohmann::json::array();
  for (const ClipsPoolItem& item : pool.items) {
    items.push_back(nlohmann::json{
        {"clipId", item.clipId}, {"name", item.name}, {"uses", item.uses}, {"keepInPool", item.keepInPool}});
  }
  PostJsonToWebView(webView, nlohmann::json{{"type", "clipsPoolState"},
                                            {"projectSessionGeneration", pool.projectSessionGeneration},
                                            {"items", std::move(items)}});
}

void PostInfoMessage(platform::WebView* webView, const InfoMessage& info) {
  nlohmann::json message{{"type", "infoMessage"}, {"code", info.code}, {"text", info.text}};
  // Only -2, the master bus, and ids from 0 up name a track. For -1 and other negative ids the
  // notice goes out without "trackId", as it does when the id formats to an empty text.
  if (info.trackId == -2 || info.trackId >= 0) {
    const std::string pageId = FormatUiTrackId(info.trackId);
    if (!pageId.empty()) {
      message["trackId"] = pageId;
    }
  }
  PostJsonToWebView(webView, std::move(message));
}

// Sends up to two messages: the track's current take list, then the acknowledgement. The list is
// rebuilt whether or not the deletion succeeded, so the page ends up showing what the Song holds.
void ReplyRmTakeDelete(platform::WebView* webView, const RmTakeDeleteResult& r) {
  const std::string pageId = FormatUiTrackId(r.trackId);
  if (Song* song = GetEngineRenderedSong()) {
    std::vector<int32_t> ids;
    if (CollectTrackRmTakeClipIds(song, r.trackId, ids)) {
      SendRmTakesList(webView, song, ids, pageId);
    }
  }
  // Tested after the list is sent: suppression silences the acknowledgement only, not the refresh.
  if (r.suppressReply) {
    return;
  }
  nlohmann::json payload{{"ok", r.ok},
                         {"trackId", pageId},
                         {"clipId", r.clipId},
                         {"deletedFromPool", r.deletedFromPool},
                         {"deletedFromDisk", r.deletedFromDisk}};
  if (!r.error.empty()) {
    payload["error"] = r.error;
  }
  PostWebAckReply(webView, "rmTakeDelete", std::move(payload));
}

void ReplyRmTakePromote(platform::WebView* webView, const RmTakePromoteResult& r) {
  nlohmann::json payload{{"ok", r.ok},
                         {"trackId", FormatUiTrackId(r.trackId)},
                         {"clipId", r.clipId},
                         {"targetTrackId", FormatUiTrackId(r.targetTrackId)},
                         {"targetSceneId", FormatSceneIdForUi(r.targetSceneId)}};
  // A negative layer id means that there is none, and the member is left out. Otherwise it travels
  // as text: 3 becomes "3".
  if (r.layerId >= 0) {
    payload["layerId"] = std::to_string(r.layerId);
  }
  if (!r.error.empty()) {
    payload["error"] = r.error;
  }
  PostWebAckReply(webView, "rmTakePromoteToCell", std::move(payload));
}

// Runs a small clock in the pump state, since the cached master state gives only flags here.
// Example: recording starts at now = 1000 and pauses at 4000, which banks 3000 ms; it resumes at
// 9000, and at 10000 the elapsed time is 3000 + 1000 = 4000 ms.
void PostSessionRecordState(platform::WebView* webView, int64_t now) {
  MasterStateChanged master;
  if (!TryGetCachedMasterState(master)) {
    return;
  }
  UiPumpState& s = GetUiPumpState();
  const bool recording = master.isRecording;
  // A pause flag left set while nothing records is ignored, so the page is not told "paused"
  // without "recording".
  const bool paused = recording && master.isPaused;
  int64_t elapsed = 0;
  if (!recording) {
    s.recordClockRunning = false;
    s.recordClockStartMs = 0;
    s.recordClockAccumulatedMs = 0;
  } else if (paused) {
    // Only the first paused run banks the stretch that just ended; later ones find the clock
    // stopped and repeat the same total. A recording that begins paused stays at 0.
    if (s.recordClockRunning) {
      s.recordClockAccumulatedMs += std::max<int64_t>(now - s.recordClockStartMs, 0);
      s.recordClockRunning = false;
    }
    elapsed = s.recordClockAccumulatedMs;
  } else {
    if (!s.recordClockRunning) {
      s.recordClockRunning = true;
      s.recordClockStartMs = now;
    }
    elapsed = s.recordClockAccumulatedMs + std::max<int64_t>(now - s.recordClockStartMs, 0);
  }
  // The clock above is updated on every run, but a message goes out only on the first run, on a
  // change of either flag, or 200 ms after the last one, also while idle.
  const bool due = !s.recordStateSentOnce || recording != s.lastRecording || paused != s.lastPaused ||
                   now - s.lastRecordStateMs >= 200;
  if (!due) {
    return;
  }
  s.lastRecordStateMs = now;
  s.lastRecording = recording;
  s.lastPaused = paused;
  s.recordStateSentOnce = true;
  PostJsonToWebView(webView, nlohmann::json{{"type", "sessionRecordState"},
                                            {"recording", recording},
                                            {"paused", paused},
                                            {"elapsedSeconds", static_cast<double>(elapsed) * 0.001}});
}

void PostRecordInputLoss(platform::WebView* webView, int64_t now) {
  constexpr int32_t kRecordInputLostCode = 1004;
  constexpr int64_t kMinIntervalMs = 1000;
  const AudioServer& server = *AudioServer::instance();
  const uint64_t lost = server.recordInputLostBlocks.load(std::memory_order_acquire);
  UiPumpState& s = GetUiPumpState();
  // The first reading becomes the baseline, so losses from before it are not announced. A count
  // below the baseline means the counter started again; adopting it keeps the subtraction below
  // from wrapping to a huge number.
  if (s.recordInputLostTold == UINT64_MAX || lost < s.recordInputLostTold) s.recordInputLostTold = lost;
  if (lost == s.recordInputLostTold) return;
  // Returns without moving the baseline, so held-back losses join the next message: told at 10,
  // the count 12 half a second later is silent, and 15 after the full second reports 5 blocks.
  if (s.recordInputLossToldOnce && now - s.lastRecordInputLossMs < kMinIntervalMs) return;
  const uint64_t blocks = lost - s.recordInputLostTold;
  s.recordInputLostTold = lost;
  s.recordInputLossToldOnce = true;
  s.lastRecordInputLossMs = now;
  const double rate = server.sampleRate.load();
  // Blocks times frames per block over the rate: 5 blocks of 480 frames at 48000 Hz are 2400
  // frames, or 50 ms. A rate of 0 gives 0 ms instead of a division by zero.
  const uint64_t ms =
      rate > 0.0 ? static_cast<uint64_t>(static_cast<double>(blocks * server.framesPerBuffer.load()) * 1000.0 / rate)
                 : 0;
  InfoMessage info;
  info.code = kRecordInputLostCode;
  info.text = GetPreferencesSnapshot().uiLanguage == "ES"
                  ? "Se perdió entrada durante la grabación: " + std::to_string(blocks) + " bloques (" +
                        std::to_string(ms) + " ms) no llegaron a las tomas."
                  : "Input was lost while recording: " + std::to_string(blocks) + " blocks (" + std::to_string(ms) +
                        " ms) did not reach the takes.";
  PostInfoMessage(webView, info);
}

}  // namespace tw
