// "trackState" and the song-wide state messages: transport, swing, metronome, master and PFL.
#include <algorithm>

#include "ui/publish/ui_event_renderers.h"
#include "ui/publish/ui_publish_clock.h"
#include "ui/publish/ui_track_display_ids.h"

namespace tw {
namespace {

// Starts from an explicit array, because a default-constructed `json` is null and an empty vector
// has to render as [].
nlohmann::json IntArray(const std::vector<int32_t>& values) {
  nlohmann::json out = nlohmann::json::array();
  for (int32_t v : values) {
    out.push_back(v);
  }
  return out;
}

// The members of a "trackState" message in ascending key order, handed to `member(key,
// value)`: the one list behind both its tree and its text form. `pageId` is the track's page id,
// `internalInputSource` the member of that name (null, -2 or a page id).
template <class Members>
void VisitTrackStateMembers(const TrackState& s, const std::string& pageId,
                            const nlohmann::json& internalInputSource, Members&& member) {
  // The tree form sorts its keys by itself, while a text writer can only follow the order of these
  // calls, so a new member goes in at its sorted place. The order is by byte, capitals before
  // small letters: `isRecordMonitor` comes before `isRecording`.
  member("armed", s.armed);
  member("autoSpread", s.autoSpread);
  member("canRedoLayer", s.canRedoLayer);
  member("canUndoLayer", s.canUndoLayer);
  member("continuousOverdub", s.continuousOverdub);
  member("currentLayerId", s.currentLayerId);
  member("currentScene", s.currentScene);
  member("eq", FloatList{s.eq, 3});
  member("feedback", s.feedback);
  member("fx", FloatList{s.fx, 4});
  member("fxPreMask", s.fxPreMask);
  member("gain", s.gain);
  member("inChannels", s.inChannels);
  // Comes in ready-made because its JSON type varies with the source, unlike the plain fields of
  // `s` around it.
  member("internalInputSourceTrackId", internalInputSource);
  member("internalInputTapPoint", s.internalInputTapPoint);
  member("isPlaying", s.isPlaying);
  member("isRecordMonitor", s.isRecordMonitor);
  member("isRecording", s.isRecording);
  member("isTriggeredForPlaying", s.isTriggeredForPlaying);
  member("isTriggeredForRecording", s.isTriggeredForRecording);
  member("layersRandomPanning", s.layersRandomPanning);
  member("mon", s.mon);
  member("monitorAutoBehavior", s.monitorAutoBehavior);
  member("monitorStyle", s.monitorStyle);
  member("muted", s.muted);
  member("name", s.name);
  member("numLayers", s.numLayers);
  member("outChannels", s.outChannels);
  member("outToMaster", s.outToMaster);
  member("pan", s.pan);
  member("pendingCellScene", s.pendingCellScene);
  member("pfl", s.pfl);
  member("playLock", s.playLock);
  member("quantizeMode", s.quantizeMode);
  member("reverse", s.reverse);
  member("reverseSyncMode", s.reverseSyncMode);
  member("rmCaptureDroppedFrames", s.rmCaptureDroppedFrames);
  member("rmCaptureIssueMask", s.rmCaptureIssueMask);
  member("rmCaptureSampleRate", s.rmCaptureSampleRate);
  member("rmCaptureWrittenFrames", s.rmCaptureWrittenFrames);
  member("rmLinkStart", s.rmLinkStart);
  member("rmMaxRecordSeconds", s.rmMaxRecordSeconds);
  member("rmStartWithMaster", s.rmStartWithMaster);
  member("rmStartWithTransport", s.rmStartWithTransport);
  member("rmsVolL", s.rmsVolL);
  member("rmsVolR", s.rmsVolR);
  member("selected", s.selected);
  member("solo", s.solo);
  // The page's id for the track, not the engine's `s.trackId`.
  member("trackId", pageId);
  member("type", "trackState");
  member("volume", s.volume);
}

// The "internalInputSourceTrackId" member: null without an internal source, -2 for the master
// bus, else the source track's page id.
nlohmann::json InternalInputSourceJson(const TrackState& s) {
  // Tested first, since -2 would fail the `>= 0` test below and end up as null. So -2 stays a
  // number, 3 becomes the display name of track 3, and -1 gives null.
  if (s.internalInputSourceTrackId == -2) return -2;
  if (s.internalInputSourceTrackId >= 0) return TrackDisplayNameForUi(s.internalInputSourceTrackId);
  return nullptr;
}

}  // namespace

// Returns false for a track without a page id and leaves `message` as it was, so the caller must
// check the result before using it.
bool RenderTrackStateJson(const TrackState& s, nlohmann::json& message) {
  const std::string pageId = PageTrackIdOrLogDrop(s.trackId, "TrackState");
  if (pageId.empty()) {
    return false;
  }
  nlohmann::json j = nlohmann::json::object();
  VisitTrackStateMembers(s, pageId, InternalInputSourceJson(s), TreeMembers(j));
  message = std::move(j);
  return true;
}

// Sends the same members as RenderTrackStateJson but writes them as text, without building a tree
// for the whole message. True means that the track had a page id; it does not report how the
// posting went.
bool PostTrackStateText(platform::WebView* webView, const TrackState& s) {
  const std::string pageId = PageTrackIdOrLogDrop(s.trackId, "TrackState");
  if (pageId.empty()) {
    return false;
  }
  const nlohmann::json internalInputSource = InternalInputSourceJson(s);
  PostWebMessageText(webView, [&](WebMessageWriter& w) {
    w.beginObject();
    VisitTrackStateMembers(s, pageId, internalInputSource, TextMembers(w));
    w.endObject();
  });
  return true;
}

nlohmann::json RenderTransportJson(const TransportChanged& t) {
  nlohmann::json j;
  j["type"] = "stateChanged";
  j["what"] = "transport";
  // The three transport flags each go out under two names with one value, so a change to one of a
  // pair has to be made to the other as well.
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
  // Counts four beats to a bar and takes `phase` as the fraction of the bar already played: bar 2
  // with phase 0.25 gives 8 + 1 = 9. `beat` and `eighth` play no part in it.
  j["playheadBeat"] = 4.0 * static_cast<double>(t.bar) + 4.0 * t.phase;
  j["loopEnabled"] = t.loopEnabled;
  j["loopStart"] = t.loopStart;
  j["loopEnd"] = t.loopEnd;
  // Stamped when the message is rendered, so rendering one event twice can give two different
  // times.
  j["sentAtMs"] = UiPublishNowMs();
  return j;
}

nlohmann::json RenderGlobalMidiSwingJson(const GlobalMidiSwingChanged& s) {
  // Maps ratios from 0.5 to 2/3 onto 0 to 1: 0.5 gives 0, 0.6 gives about 0.6, and 2/3 or more
  // gives 1. A ratio below 0.5 is held at 0. The `ratio` member itself goes out unclamped.
  const float swing = std::clamp((s.ratio - 0.5f) * 6.0f, 0.0f, 1.0f);
  return nlohmann::json{{"type", "globalMidiSwing"},
                        {"ratio", static_cast<double>(s.ratio)},
                        {"resolution", s.resolution},
                        {"swing", static_cast<double>(swing)}};
}

nlohmann::json RenderMetronomeJson(const MetronomeStateChanged& m) {
  // A braced list becomes a JSON object only if each entry is a pair that starts with a string;
  // one entry of another shape would turn the whole message into an array.
  return nlohmann::json{{"type", "metronomeState"},
                        {"enabled", m.enabled},
                        {"volume", static_cast<double>(m.volume)},
                        {"toPfl", m.toPfl}};
}

nlohmann::json RenderMasterStateJson(const MasterStateChanged& m) {
  nlohmann::json j;
  j["type"] = "masterState";
  j["volume"] = m.volume;
  // Always an array, [] when no channels are set, so the page need not handle null here.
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
