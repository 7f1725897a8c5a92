// "trackState" and the song-wide state messages: transport, swing, metronome, master and PFL.
#include <algorithm>

#include "app/runtime/log.h"
#include "ui/ui_event_renderers.h"
#include "ui/ui_publish_clock.h"
#include "ui/ui_track_display_ids.h"

namespace tw {
namespace {

// Copies exactly count floats, so the caller must pass an array at least that long. Starting from
// json::array() makes a count of zero give [] rather than null.
nlohmann::json FloatArray(const float* values, size_t count) {
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<double>(values[i]));
  }
  return out;
}

// An empty vector gives [], not null, so a page can go through the channel list without testing
// for a missing value.
nlohmann::json IntArray(const std::vector<int32_t>& values) {
  nlohmann::json out = nlohmann::json::array();
  for (int32_t v : values) {
    out.push_back(v);
  }
  return out;
}

}  // namespace

// Returns false, with message untouched, when the track id has no display name; on true, message
// is replaced as a whole. The object is built in a local and moved out at the end, so the caller
// never sees a half-filled one. The bool result must be checked before message is sent.
bool RenderTrackStateJson(const TrackState& s, nlohmann::json& message) {
  const std::string pageId = TrackDisplayNameForUi(s.trackId);
  if (pageId.empty()) {
    // The drop itself does not depend on the log level; only the warning does.
    if (IsVerboseLogEnabled(1)) {
      LogLine(1, "UiEventToJson", __LINE__).stream()
          << "[UiEventToJson][WARN] dropping TrackState for unresolved internalTrackId=" << s.trackId << '\n';
    }
    return false;
  }
  nlohmann::json j;
  j["type"] = "trackState";
  // The page gets the display name as the track's id; the internal number goes only to the log.
  j["trackId"] = pageId;
  j["name"] = s.name;
  j["currentScene"] = s.currentScene;
  j["numLayers"] = s.numLayers;
  j["currentLayerId"] = s.currentLayerId;
  j["canUndoLayer"] = s.canUndoLayer;
  j["canRedoLayer"] = s.canRedoLayer;
  j["isRecording"] = s.isRecording;
  j["isPlaying"] = s.isPlaying;
  j["isTriggeredForRecording"] = s.isTriggeredForRecording;
  j["isTriggeredForPlaying"] = s.isTriggeredForPlaying;
  j["pendingCellScene"] = s.pendingCellScene;
  j["muted"] = s.muted;
  j["solo"] = s.solo;
  j["armed"] = s.armed;
  j["selected"] = s.selected;
  j["reverse"] = s.reverse;
  j["reverseSyncMode"] = s.reverseSyncMode;
  j["autoSpread"] = s.autoSpread;
  j["layersRandomPanning"] = s.layersRandomPanning;
  j["playLock"] = s.playLock;
  j["continuousOverdub"] = s.continuousOverdub;
  j["pfl"] = s.pfl;
  j["monitorStyle"] = s.monitorStyle;
  j["monitorAutoBehavior"] = s.monitorAutoBehavior;
  j["volume"] = static_cast<double>(s.volume);
  j["gain"] = static_cast<double>(s.gain);
  j["pan"] = static_cast<double>(s.pan);
  j["feedback"] = static_cast<double>(s.feedback);
  j["mon"] = static_cast<double>(s.mon);
  j["quantizeMode"] = s.quantizeMode;
  // The struct holds plain float arrays, so the lengths are fixed here: four fx values and, below,
  // three eq values. They must change together with the arrays in TrackState.
  j["fx"] = FloatArray(s.fx, 4);
  j["fxPreMask"] = s.fxPreMask;
  j["eq"] = FloatArray(s.eq, 3);
  j["inChannels"] = IntArray(s.inChannels);
  j["outChannels"] = IntArray(s.outChannels);
  j["outToMaster"] = s.outToMaster;
  j["isRecordMonitor"] = s.isRecordMonitor;
  j["rmStartWithMaster"] = s.rmStartWithMaster;
  j["rmStartWithTransport"] = s.rmStartWithTransport;
  j["rmLinkStart"] = s.rmLinkStart;
  j["rmMaxRecordSeconds"] = s.rmMaxRecordSeconds;
  j["rmCaptureWrittenFrames"] = s.rmCaptureWrittenFrames;
  j["rmCaptureSampleRate"] = s.rmCaptureSampleRate;
  j["rmCaptureDroppedFrames"] = s.rmCaptureDroppedFrames;
  j["rmCaptureIssueMask"] = s.rmCaptureIssueMask;
  j["rmsVolL"] = static_cast<double>(s.rmsVolL);
  j["rmsVolR"] = static_cast<double>(s.rmsVolR);
  // The field has three forms. -2 goes out as that number, other negative values (such as -1)
  // become null, and 0 or above becomes the display name, in the same form as trackId. The -2 test
  // must come first, or the test for negatives would turn it into null as well.
  if (s.internalInputSourceTrackId == -2) {
    j["internalInputSourceTrackId"] = -2;
  } else if (s.internalInputSourceTrackId < 0) {
    j["internalInputSourceTrackId"] = nullptr;
  } else {
    j["internalInputSourceTrackId"] = TrackDisplayNameForUi(s.internalInputSourceTrackId);
  }
  j["internalInputTapPoint"] = s.internalInputTapPoint;
  // j is not used after this, so the finished object is moved rather than copied.
  message = std::move(j);
  return true;
}

// The playing, paused and recording flags each go out under two keys with the same value, so a
// reader may use either name. A change to one of a pair must be made to the other too.
nlohmann::json RenderTransportJson(const TransportChanged& t) {
  nlohmann::json j;
  j["type"] = "stateChanged";
  j["what"] = "transport";
  j["isPlaying"] = t.playing;
  j["playing"] = t.playing;
  j["isPaused"] = t.paused;
  j["paused"] = t.paused;
  j["isRecording"] = t.recording;
  j["recording"] = t.recording;
  j["bpm"] = t.bpm;
  j["transportEpoch"] = t.transportEpoch;
  j["bar"] = t.bar;
  j["beat"] = t.beat;
  j["eighth"] = t.eighth;
  j["phase"] = t.phase;
  // The position in beats from the start, counting four beats to a bar, with phase as the fraction
  // of the bar already played. Bar 2 at phase 0.5 gives 8 + 2 = 10. The beat and eighth fields
  // play no part in it.
  j["playheadBeat"] = 4.0 * static_cast<double>(t.bar) + 4.0 * t.phase;
  j["loopEnabled"] = t.loopEnabled;
  j["loopStart"] = t.loopStart;
  j["loopEnd"] = t.loopEnd;
  // Read while the message is built, so it dates the message and not the transport change behind
  // it.
  j["sentAtMs"] = UiPublishNowMs();
  return j;
}

nlohmann::json RenderGlobalMidiSwingJson(const GlobalMidiSwingChanged& s) {
  // Maps the ratio range 0.5 to 2/3 onto 0 to 1: 0.5 gives 0, 0.625 gives 0.75, and 2/3 gives
  // about 1. Ratios outside that range are clamped here, while the ratio field below goes out as
  // it was given.
  const float swing = std::clamp((s.ratio - 0.5f) * 6.0f, 0.0f, 1.0f);
  return nlohmann::json{{"type", "globalMidiSwing"},
                        {"ratio", static_cast<double>(s.ratio)},
                        {"resolution", s.resolution},
                        {"swing", static_cast<double>(swing)}};
}

nlohmann::json RenderMetronomeJson(const MetronomeStateChanged& m) {
  return nlohmann::json{{"type", "metronomeState"},
                        {"enabled", m.enabled},
                        {"volume", static_cast<double>(m.volume)},
                        {"toPfl", m.toPfl}};
}

// The message carries the full master state each time, so a page can replace what it holds instead
// of merging.
nlohmann::json RenderMasterStateJson(const MasterStateChanged& m) {
  nlohmann::json j;
  j["type"] = "masterState";
  j["volume"] = m.volume;
  j["outChannels"] = IntArray(m.outChannels);
  j["isRecording"] = m.isRecording;
  j["isPaused"] = m.isPaused;
  j["masterLoCutEnabled"] = m.masterLoCutEnabled;
  j["masterHiCutEnabled"] = m.masterHiCutEnabled;
  j["masterLoCutAmount"] = static_cast<double>(m.masterLoCutAmount);
  j["masterHiCutAmount"] = static_cast<double>(m.masterHiCutAmount);
  j["masterLoCutFreq"] = static_cast<double>(m.masterLoCutFreq);
  j["masterHiCutFreq"] = static_cast<double>(m.masterHiCutFreq);
  return j;
}

nlohmann::json RenderPflStateJson(const PflStateChanged& p) {
  // Each inner pair starts with a string, which makes the JSON library build an object from the
  // outer list instead of an array.
  return nlohmann::json{{"type", "pflState"}, {"volume", p.volume}, {"outChannels", IntArray(p.outChannels)}};
}

}  // namespace tw
