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
  j["currentSceneIndex"] = currentIndex;
  j["currentSceneId"] = FormatSceneIdForUi(currentIndex);
  j["pendingSceneIndex"] = s.hasPendingSceneLaunch ? s.pendingSceneIndex : -1;
  j["pendingSceneId"] = (s.hasPendingSceneLaunch && s.pendingSceneIndex >= 0) ? FormatSceneIdForUi(s.pendingSceneIndex)
                                                                               : std::string();
  j["hasPendingSceneLaunch"] = s.hasPendingSceneLaunch;
  j["hasPendingSceneChange"] = s.hasPendingSceneChange;
  j["pendingSceneChainAuto"] = s.pendingSceneChainAuto;
  j["sceneRuntimeSerial"] = s.sceneRuntimeSerial;
  j["sceneChainCursor"] = s.sceneChainCursor;
}

// Members are set in ascending key order, so each one lands at the end of the map without a
// search: a cell message carries a few hundred of them.
nlohmann::json LayerJson(const SceneLayerInfo& l) {
  nlohmann::json j = nlohmann::json::object();
  auto& members = j.get_ref<nlohmann::json::object_t&>();
  AppendMember(members, "allowMidiNoteTailsAcrossLoop", l.allowMidiNoteTailsAcrossLoop);
  AppendMember(members, "audioPlaybackAnchorBeat", l.audioPlaybackAnchorBeat);
  AppendMember(members, "audioPlaybackHeadBeats", l.audioPlaybackHeadBeats);
  AppendMember(members, "audioPlaybackHeadFrame", l.audioPlaybackHeadFrame);
  AppendMember(members, "audioPlaybackHeadNormalized", l.audioPlaybackHeadNormalized);
  AppendMember(members, "audioPlaybackLoopBeats", l.audioPlaybackLoopBeats);
  AppendMember(members, "audioPlaybackPhase01", l.audioPlaybackPhase01);
  AppendMember(members, "audioPlaybackPhaseRevision", l.audioPlaybackPhaseRevision);
  AppendMember(members, "audioPlaybackRangeEnd01", l.audioPlaybackRangeEnd01);
  AppendMember(members, "audioPlaybackRangeStart01", l.audioPlaybackRangeStart01);
  AppendMember(members, "audioPlaybackSnapshotValid", l.audioPlaybackSnapshotValid);
  AppendMember(members, "audioPlaybackTransportEpoch", l.audioPlaybackTransportEpoch);
  AppendMember(members, "audioPlaybackWarpTargetLoopBeats", l.audioPlaybackWarpTargetLoopBeats);
  AppendMember(members, "audioPlaybackWarpTargetPhase01", l.audioPlaybackWarpTargetPhase01);
  AppendMember(members, "audioPlaybackWarpTargetValid", l.audioPlaybackWarpTargetValid);
  AppendMember(members, "clipChannels", l.clipChannels);
  AppendMember(members, "clipId", l.clipId);
  AppendMember(members, "clipName", l.clipName);
  AppendMember(members, "durationSec", l.durationSec);
  AppendMember(members, "endPoint", static_cast<double>(l.endPoint));
  AppendMember(members, "fadeIn", l.fadeIn);
  AppendMember(members, "fadeInDur", l.fadeIn);
  AppendMember(members, "fadeOut", l.fadeOut);
  AppendMember(members, "fadeOutDur", l.fadeOut);
  AppendMember(members, "gain", static_cast<double>(l.gain));
  AppendMember(members, "id", l.id);
  AppendMember(members, "isPlaying", l.isPlaying);
  AppendMember(members, "isRecording", l.isRecording);
  AppendMember(members, "midiPlaybackAnchorBeat", l.midiPlaybackAnchorBeat);
  AppendMember(members, "midiPlaybackHeadBeats", l.midiPlaybackHeadBeats);
  AppendMember(members, "midiPlaybackLoopBeats", l.midiPlaybackLoopBeats);
  AppendMember(members, "midiPlaybackLoopEnabled", l.midiPlaybackLoopEnabled);
  AppendMember(members, "midiPlaybackPhase01", l.midiPlaybackPhase01);
  AppendMember(members, "midiPlaybackPhaseRevision", l.midiPlaybackPhaseRevision);
  AppendMember(members, "midiPlaybackRangeEnd01", l.midiPlaybackRangeEnd01);
  AppendMember(members, "midiPlaybackRangeStart01", l.midiPlaybackRangeStart01);
  AppendMember(members, "midiPlaybackSnapshotValid", l.midiPlaybackSnapshotValid);
  AppendMember(members, "midiPlaybackTransportEpoch", l.midiPlaybackTransportEpoch);
  AppendMember(members, "midiTailOverlapMode", l.midiTailOverlapMode);
  AppendMember(members, "mute", l.mute);
  AppendMember(members, "name", l.name);
  AppendMember(members, "originalBars", l.originalBars);
  AppendMember(members, "originalBpm", l.originalBpm);
  AppendMember(members, "pan", static_cast<double>(l.pan));
  AppendMember(members, "playMode", l.playMode);
  AppendMember(members, "playStartPoint", static_cast<double>(l.playStartPoint));
  AppendMember(members, "playbackBars", l.playbackBars);
  AppendMember(members, "playbackBpm", l.playbackBpm);
  AppendMember(members, "playing", l.isPlaying);
  AppendMember(members, "recording", l.isRecording);
  AppendMember(members, "reverse", l.reverse);
  AppendMember(members, "reverseSyncMode", l.reverseSyncMode);
  AppendMember(members, "solo", l.solo);
  AppendMember(members, "startMode", l.startMode);
  AppendMember(members, "startPoint", static_cast<double>(l.startPoint));
  AppendMember(members, "timeStretchEnabled", l.timeStretchEnabled);
  AppendMember(members, "tuneSemitones", l.tuneSemitones);
  AppendMember(members, "useSelection", l.useSelection);
  AppendMember(members, "volume", static_cast<double>(l.volume));
  AppendMember(members, "warpEnabled", l.warpEnabled);
  AppendMember(members, "warpMarkerCount", l.warpMarkerCount);
  AppendMember(members, "waveformViewCenter", l.waveformViewCenter);
  AppendMember(members, "waveformZoomX", l.waveformZoomX);
  return j;
}

}  // namespace

nlohmann::json RenderSceneChangedJson(const SceneChanged& s) {
  nlohmann::json j;
  j["type"] = "sceneChanged";
  j["sceneIndex"] = s.sceneIndex;
  j["sceneId"] = FormatSceneIdForUi(s.sceneIndex);
  SetSceneLaunchState(j, s.sceneIndex, s);
  return j;
}

nlohmann::json RenderSceneStateChangedJson(const SceneStateChanged& s) {
  nlohmann::json j;
  j["type"] = "sceneStateChanged";
  SetSceneLaunchState(j, s.currentSceneIndex, s);
  j["sceneChainActiveStep"] = s.sceneChainActiveStep;
  j["sceneChainPaused"] = s.sceneChainPaused;
  return j;
}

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
  nlohmann::json layers = nlohmann::json::array();
  layers.get_ref<nlohmann::json::array_t&>().reserve(cell.layers.size());
  for (const SceneLayerInfo& layer : cell.layers) {
    layers.push_back(LayerJson(layer));
  }
  message["layers"] = std::move(layers);
  return true;
}

bool RenderLayerWarpStateJson(const LayerWarpStateChanged& w, nlohmann::json& message) {
  const std::string pageId = TrackDisplayNameForUi(w.trackId);
  if (pageId.empty() || w.sceneId < 0 || w.layerId < 0) {
    return false;
  }
  nlohmann::json markers = nlohmann::json::array();
  for (const WarpMarkerPoint& m : w.markers) {
    markers.push_back(nlohmann::json{{"sourceFrame", m.sourceFrame}, {"targetBeat", m.targetBeat}});
  }
  message = nlohmann::json{{"type", "layerWarpStateChanged"},
                           {"trackId", pageId},
                           {"sceneId", FormatSceneIdForUi(w.sceneId)},
                           {"layerId", std::to_string(w.layerId)},
                           {"enabled", w.enabled},
                           {"markers", std::move(markers)}};
  return true;
}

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
