// "trackState" and the song-wide state messages: transport, swing, metronome, master and PFL.
#include <algorithm>

#include "ui/publish/ui_event_renderers.h"
#include "ui/publish/ui_publish_clock.h"
#include "ui/publish/ui_track_display_ids.h"

namespace tw {
namespace {

nlohmann::json FloatArray(const float* values, size_t count) {
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<double>(values[i]));
  }
  return out;
}

nlohmann::json IntArray(const std::vector<int32_t>& values) {
  nlohmann::json out = nlohmann::json::array();
  for (int32_t v : values) {
    out.push_back(v);
  }
  return out;
}

}  // namespace

bool RenderTrackStateJson(const TrackState& s, nlohmann::json& message) {
  const std::string pageId = PageTrackIdOrLogDrop(s.trackId, "TrackState");
  if (pageId.empty()) {
    return false;
  }
  nlohmann::json internalInputSource;  // null: no internal source
  if (s.internalInputSourceTrackId == -2) {
    internalInputSource = -2;
  } else if (s.internalInputSourceTrackId >= 0) {
    internalInputSource = TrackDisplayNameForUi(s.internalInputSourceTrackId);
  }
  // Members in ascending key order: each lands at the end of the map without a search.
  nlohmann::json j = nlohmann::json::object();
  auto& members = j.get_ref<nlohmann::json::object_t&>();
  AppendMember(members, "armed", s.armed);
  AppendMember(members, "autoSpread", s.autoSpread);
  AppendMember(members, "canRedoLayer", s.canRedoLayer);
  AppendMember(members, "canUndoLayer", s.canUndoLayer);
  AppendMember(members, "continuousOverdub", s.continuousOverdub);
  AppendMember(members, "currentLayerId", s.currentLayerId);
  AppendMember(members, "currentScene", s.currentScene);
  AppendMember(members, "eq", FloatArray(s.eq, 3));
  AppendMember(members, "feedback", static_cast<double>(s.feedback));
  AppendMember(members, "fx", FloatArray(s.fx, 4));
  AppendMember(members, "fxPreMask", s.fxPreMask);
  AppendMember(members, "gain", static_cast<double>(s.gain));
  AppendMember(members, "inChannels", IntArray(s.inChannels));
  AppendMember(members, "internalInputSourceTrackId", std::move(internalInputSource));
  AppendMember(members, "internalInputTapPoint", s.internalInputTapPoint);
  AppendMember(members, "isPlaying", s.isPlaying);
  AppendMember(members, "isRecordMonitor", s.isRecordMonitor);
  AppendMember(members, "isRecording", s.isRecording);
  AppendMember(members, "isTriggeredForPlaying", s.isTriggeredForPlaying);
  AppendMember(members, "isTriggeredForRecording", s.isTriggeredForRecording);
  AppendMember(members, "layersRandomPanning", s.layersRandomPanning);
  AppendMember(members, "mon", static_cast<double>(s.mon));
  AppendMember(members, "monitorAutoBehavior", s.monitorAutoBehavior);
  AppendMember(members, "monitorStyle", s.monitorStyle);
  AppendMember(members, "muted", s.muted);
  AppendMember(members, "name", s.name);
  AppendMember(members, "numLayers", s.numLayers);
  AppendMember(members, "outChannels", IntArray(s.outChannels));
  AppendMember(members, "outToMaster", s.outToMaster);
  AppendMember(members, "pan", static_cast<double>(s.pan));
  AppendMember(members, "pendingCellScene", s.pendingCellScene);
  AppendMember(members, "pfl", s.pfl);
  AppendMember(members, "playLock", s.playLock);
  AppendMember(members, "quantizeMode", s.quantizeMode);
  AppendMember(members, "reverse", s.reverse);
  AppendMember(members, "reverseSyncMode", s.reverseSyncMode);
  AppendMember(members, "rmCaptureDroppedFrames", s.rmCaptureDroppedFrames);
  AppendMember(members, "rmCaptureIssueMask", s.rmCaptureIssueMask);
  AppendMember(members, "rmCaptureSampleRate", s.rmCaptureSampleRate);
  AppendMember(members, "rmCaptureWrittenFrames", s.rmCaptureWrittenFrames);
  AppendMember(members, "rmLinkStart", s.rmLinkStart);
  AppendMember(members, "rmMaxRecordSeconds", s.rmMaxRecordSeconds);
  AppendMember(members, "rmStartWithMaster", s.rmStartWithMaster);
  AppendMember(members, "rmStartWithTransport", s.rmStartWithTransport);
  AppendMember(members, "rmsVolL", static_cast<double>(s.rmsVolL));
  AppendMember(members, "rmsVolR", static_cast<double>(s.rmsVolR));
  AppendMember(members, "selected", s.selected);
  AppendMember(members, "solo", s.solo);
  AppendMember(members, "trackId", pageId);
  AppendMember(members, "type", "trackState");
  AppendMember(members, "volume", static_cast<double>(s.volume));
  message = std::move(j);
  return true;
}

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
  j["playheadBeat"] = 4.0 * static_cast<double>(t.bar) + 4.0 * t.phase;
  j["loopEnabled"] = t.loopEnabled;
  j["loopStart"] = t.loopStart;
  j["loopEnd"] = t.loopEnd;
  j["sentAtMs"] = UiPublishNowMs();
  return j;
}

nlohmann::json RenderGlobalMidiSwingJson(const GlobalMidiSwingChanged& s) {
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
  return nlohmann::json{{"type", "pflState"}, {"volume", p.volume}, {"outChannels", IntArray(p.outChannels)}};
}

}  // namespace tw
