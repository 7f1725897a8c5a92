// Scene, cell, layer and deferred layer "ack" messages.
#include "ui/publish/ui_event_json.h"
#include "ui/publish/ui_event_renderers.h"
#include "ui/publish/ui_track_display_ids.h"

namespace tw {
namespace {

// The members both scene messages carry: the current scene, the pending launch and the chain
// cursor. The pending scene is shown only while a launch is pending and names a real scene.
template <class SceneRecord>
void SetSceneLaunchState(nlohmann::json& j, int32_t currentIndex, const SceneRecord& s) {
  // The current index comes as an argument because the two records name that field differently;
  // the other fields must have the same names in both, or the template does not compile.
  j["currentSceneIndex"] = currentIndex;
  j["currentSceneId"] = FormatSceneIdForUi(currentIndex);
  // With a launch pending for index 2 the page gets 2 and "sc3"; with none pending it gets -1 and
  // an empty id, whatever index the record still holds. The sign test on the id keeps a negative
  // index from being formatted as "sc0".
  j["pendingSceneIndex"] = s.hasPendingSceneLaunch ? s.pendingSceneIndex : -1;
  j["pendingSceneId"] = (s.hasPendingSceneLaunch && s.pendingSceneIndex >= 0) ? FormatSceneIdForUi(s.pendingSceneIndex)
                                                                               : std::string();
  j["hasPendingSceneLaunch"] = s.hasPendingSceneLaunch;
  j["hasPendingSceneChange"] = s.hasPendingSceneChange;
  j["pendingSceneChainAuto"] = s.pendingSceneChainAuto;
  j["sceneRuntimeSerial"] = s.sceneRuntimeSerial;
  j["sceneChainCursor"] = s.sceneChainCursor;
}

// A layer's members in ascending key order, handed to `member(key, value)`: the one list behind
// both the tree and the text form of a cell message, which carries a few hundred of them.
template <class Members>
void VisitLayerMembers(const SceneLayerInfo& l, Members&& member) {
  // A new member must go in at its sorted place by byte value, where capitals come before small
  // letters: "playStartPoint" precedes "playbackBars" because 'S' sorts before 'b'. The tree sorts
  // its keys itself and would only lose speed from a misplaced one, but the text form writes
  // members in call order and would no longer match the tree byte for byte.
  member("allowMidiNoteTailsAcrossLoop", l.allowMidiNoteTailsAcrossLoop);
  member("audioPlaybackAnchorBeat", l.audioPlaybackAnchorBeat);
  member("audioPlaybackHeadBeats", l.audioPlaybackHeadBeats);
  member("audioPlaybackHeadFrame", l.audioPlaybackHeadFrame);
  member("audioPlaybackHeadNormalized", l.audioPlaybackHeadNormalized);
  member("audioPlaybackLoopBeats", l.audioPlaybackLoopBeats);
  member("audioPlaybackPhase01", l.audioPlaybackPhase01);
  member("audioPlaybackPhaseRevision", l.audioPlaybackPhaseRevision);
  member("audioPlaybackRangeEnd01", l.audioPlaybackRangeEnd01);
  member("audioPlaybackRangeStart01", l.audioPlaybackRangeStart01);
  member("audioPlaybackSnapshotValid", l.audioPlaybackSnapshotValid);
  member("audioPlaybackTransportEpoch", l.audioPlaybackTransportEpoch);
  member("audioPlaybackWarpTargetLoopBeats", l.audioPlaybackWarpTargetLoopBeats);
  member("audioPlaybackWarpTargetPhase01", l.audioPlaybackWarpTargetPhase01);
  member("audioPlaybackWarpTargetValid", l.audioPlaybackWarpTargetValid);
  member("clipChannels", l.clipChannels);
  member("clipId", l.clipId);
  member("clipName", l.clipName);
  member("durationSec", l.durationSec);
  member("endPoint", l.endPoint);
  // Each fade length goes out under two keys with the same value, so a change to one must be made
  // to the other.
  member("fadeIn", l.fadeIn);
  member("fadeInDur", l.fadeIn);
  member("fadeOut", l.fadeOut);
  member("fadeOutDur", l.fadeOut);
  member("gain", l.gain);
  member("id", l.id);
  member("isPlaying", l.isPlaying);
  member("isRecording", l.isRecording);
  member("midiPlaybackAnchorBeat", l.midiPlaybackAnchorBeat);
  member("midiPlaybackHeadBeats", l.midiPlaybackHeadBeats);
  member("midiPlaybackLoopBeats", l.midiPlaybackLoopBeats);
  member("midiPlaybackLoopEnabled", l.midiPlaybackLoopEnabled);
  member("midiPlaybackPhase01", l.midiPlaybackPhase01);
  member("midiPlaybackPhaseRevision", l.midiPlaybackPhaseRevision);
  member("midiPlaybackRangeEnd01", l.midiPlaybackRangeEnd01);
  member("midiPlaybackRangeStart01", l.midiPlaybackRangeStart01);
  member("midiPlaybackSnapshotValid", l.midiPlaybackSnapshotValid);
  member("midiPlaybackTransportEpoch", l.midiPlaybackTransportEpoch);
  member("midiTailOverlapMode", l.midiTailOverlapMode);
  member("mute", l.mute);
  member("name", l.name);
  member("originalBars", l.originalBars);
  member("originalBpm", l.originalBpm);
  member("pan", l.pan);
  member("playMode", l.playMode);
  member("playStartPoint", l.playStartPoint);
  member("playbackBars", l.playbackBars);
  member("playbackBpm", l.playbackBpm);
  // Repeats isPlaying under a second key, as the next member does for isRecording. They stand
  // here, away from the first pair, because of the key order.
  member("playing", l.isPlaying);
  member("recording", l.isRecording);
  member("reverse", l.reverse);
  member("reverseSyncMode", l.reverseSyncMode);
  member("solo", l.solo);
  member("startMode", l.startMode);
  member("startPoint", l.startPoint);
  member("timeStretchEnabled", l.timeStretchEnabled);
  member("tuneSemitones", l.tuneSemitones);
  member("useSelection", l.useSelection);
  member("volume", l.volume);
  member("warpEnabled", l.warpEnabled);
  member("warpMarkerCount", l.warpMarkerCount);
  member("waveformViewCenter", l.waveformViewCenter);
  member("waveformZoomX", l.waveformZoomX);
}

// The explicit object() matters: TreeMembers takes a reference to the object's map on
// construction, and get_ref throws on a null value.
nlohmann::json LayerJson(const SceneLayerInfo& l) {
  nlohmann::json j = nlohmann::json::object();
  VisitLayerMembers(l, TreeMembers(j));
  return j;
}

}  // namespace

// The scene index appears twice, as sceneIndex and as currentSceneIndex, because the shared launch
// members are filled from the same value.
nlohmann::json RenderSceneChangedJson(const SceneChanged& s) {
  nlohmann::json j;
  j["type"] = "sceneChanged";
  j["sceneIndex"] = s.sceneIndex;
  j["sceneId"] = FormatSceneIdForUi(s.sceneIndex);
  SetSceneLaunchState(j, s.sceneIndex, s);
  return j;
}

// Carries the same launch members as "sceneChanged", and adds the chain's active step and paused
// flag, which that message lacks.
nlohmann::json RenderSceneStateChangedJson(const SceneStateChanged& s) {
  nlohmann::json j;
  j["type"] = "sceneStateChanged";
  SetSceneLaunchState(j, s.currentSceneIndex, s);
  j["sceneChainActiveStep"] = s.sceneChainActiveStep;
  j["sceneChainPaused"] = s.sceneChainPaused;
  return j;
}

// The track is resolved before the first write, so a false return leaves the caller's object as it
// was. PostSceneLayersText builds the same message as text; a member added to one must be added to
// the other.
bool RenderSceneLayersJson(const SceneLayersChanged& cell, nlohmann::json& message) {
  const std::string pageId = PageTrackIdOrLogDrop(cell.trackId, "SceneLayersChanged", cell.sceneId);
  if (pageId.empty()) {
    return false;
  }
  // Set member by member: the message may already be an object the caller filled.
  message["type"] = "sceneLayersChanged";
  message["trackId"] = pageId;
  message["sceneId"] = FormatSceneIdForUi(cell.sceneId);
  message["mode"] = "Multi";
  // Starting from array() makes a cell without layers send [], where a default value would send
  // null.
  nlohmann::json layers = nlohmann::json::array();
  // Room for all layers is made at once, so that the array does not grow and move its large
  // elements as they are added.
  layers.get_ref<nlohmann::json::array_t&>().reserve(cell.layers.size());
  for (const SceneLayerInfo& layer : cell.layers) {
    layers.push_back(LayerJson(layer));
  }
  message["layers"] = std::move(layers);
  return true;
}

// Resolving the track first means the post is not even begun for a track that is gone. The lambda
// captures by reference, so it has to run before this function returns.
bool PostSceneLayersText(platform::WebView* webView, const SceneLayersChanged& cell) {
  const std::string pageId = PageTrackIdOrLogDrop(cell.trackId, "SceneLayersChanged", cell.sceneId);
  if (pageId.empty()) {
    return false;
  }
  PostWebMessageText(webView, [&](WebMessageWriter& w) {
    // Members are written in ascending key order (layers, mode, sceneId, trackId, type), the order
    // in which the tree form is serialized. That is why the type comes last here although the tree
    // function sets it first.
    w.beginObject();
    w.key("layers");
    w.beginArray();
    for (const SceneLayerInfo& layer : cell.layers) {
      w.beginObject();
      VisitLayerMembers(layer, TextMembers(w));
      w.endObject();
    }
    w.endArray();
    w.member("mode", "Multi");
    w.member("sceneId", FormatSceneIdForUi(cell.sceneId));
    w.member("trackId", pageId);
    w.member("type", "sceneLayersChanged");
    w.endObject();
  });
  return true;
}

// Looks the track up directly and not through PageTrackIdOrLogDrop, so a dropped event leaves no
// log line. A negative scene or layer also drops it, before either number is turned into an id.
bool RenderLayerWarpStateJson(const LayerWarpStateChanged& w, nlohmann::json& message) {
  const std::string pageId = TrackDisplayNameForUi(w.trackId);
  if (pageId.empty() || w.sceneId < 0 || w.layerId < 0) {
    return false;
  }
  nlohmann::json markers = nlohmann::json::array();
  for (const WarpMarkerPoint& m : w.markers) {
    markers.push_back(nlohmann::json{{"sourceFrame", m.sourceFrame}, {"targetBeat", m.targetBeat}});
  }
  // The layer id goes out as a string, so layer 7 is "7", unlike in the layer "ack", which passes
  // the record's layerId on unconverted. The assignment replaces the whole message, where
  // RenderSceneLayersJson adds to it.
  message = nlohmann::json{{"type", "layerWarpStateChanged"},
                           {"trackId", pageId},
                           {"sceneId", FormatSceneIdForUi(w.sceneId)},
                           {"layerId", std::to_string(w.layerId)},
                           {"enabled", w.enabled},
                           {"markers", std::move(markers)}};
  return true;
}

// As with warp states, a track that is gone drops the event without a log line and with the
// message unchanged.
bool RenderCellStopButtonJson(const CellStopButtonChanged& c, nlohmann::json& message) {
  const std::string pageId = TrackDisplayNameForUi(c.trackId);
  if (pageId.empty()) {
    return false;
  }
  message = nlohmann::json{{"type", "cellStopButtonChanged"},
                           {"trackId", pageId},
                           {"sceneId", FormatSceneIdForUi(c.sceneId)},
                           {"enabled", c.enabled}};
  return true;
}

// Unlike the renderers that return bool, this one yields a message even when the track is gone,
// because the page's request still needs its answer. The request id goes out under two keys, and
// "applied" repeats "ok".
nlohmann::json RenderLayerRequestAckJson(const LayerRequestResult& a) {
  nlohmann::json j;
  j["type"] = "ack";
  j["op"] = a.op;
  j["_hostBridgeRequestId"] = a.requestId;
  j["requestId"] = a.requestId;
  j["ok"] = a.ok;
  j["applied"] = a.ok;
  j["phaseSnapshotReady"] = a.phaseSnapshotReady;
  j["corrected"] = a.corrected;
  j["param"] = a.param;
  j["layerId"] = a.layerId;
  j["phaseRevision"] = a.phaseRevision;
  j["transportEpoch"] = a.transportEpoch;
  // The track, scene and error members are left out when there is nothing to give, so the page
  // must test for them. A request that failed with no resolvable track and sceneId -1 carries
  // neither trackId nor sceneId, only the error if its text is not empty.
  const std::string pageId = TrackDisplayNameForUi(a.trackId);
  if (!pageId.empty()) {
    j["trackId"] = pageId;
  }
  if (a.sceneId >= 0) {
    j["sceneId"] = FormatSceneIdForUi(a.sceneId);
  }
  if (!a.error.empty()) {
    j["error"] = a.error;
  }
  return j;
}

}  // namespace tw
