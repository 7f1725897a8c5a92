// Scene, cell, layer and deferred layer "ack" messages.
#include "app/runtime/log.h"
#include "ui/ui_event_json.h"
#include "ui/ui_event_renderers.h"
#include "ui/ui_track_display_ids.h"

namespace tw {
namespace {

// The pending scene is shown only while a launch is pending and names a real scene.
void SetPendingScene(nlohmann::json& j, bool hasPendingLaunch, int32_t pendingIndex) {
  // Without a pending launch a leftover index is hidden as -1 with an empty id. With one, a
  // negative index is passed through, but its id stays empty.
  j["pendingSceneIndex"] = hasPendingLaunch ? pendingIndex : -1;
  j["pendingSceneId"] = (hasPendingLaunch && pendingIndex >= 0) ? FormatSceneIdForUi(pendingIndex) : std::string();
}

// Copies a layer as it stands, with no range checks. Four values go out under two names: isPlaying
// and playing, isRecording and recording, fadeIn and fadeInDur, fadeOut and fadeOutDur. Both names
// of a pair have to keep the same value.
nlohmann::json LayerJson(const SceneLayerInfo& l) {
  nlohmann::json j;
  j["id"] = l.id;
  j["name"] = l.name;
  j["isPlaying"] = l.isPlaying;
  j["playing"] = l.isPlaying;
  j["isRecording"] = l.isRecording;
  j["recording"] = l.isRecording;
  j["durationSec"] = l.durationSec;
  // Widening a float does not bring back decimal digits: a gain of 0.1f goes out as about
  // 0.100000001, so a receiver should not compare it for equality with 0.1.
  j["gain"] = static_cast<double>(l.gain);
  j["volume"] = static_cast<double>(l.volume);
  j["pan"] = static_cast<double>(l.pan);
  j["mute"] = l.mute;
  j["solo"] = l.solo;
  j["reverse"] = l.reverse;
  j["reverseSyncMode"] = l.reverseSyncMode;
  j["timeStretchEnabled"] = l.timeStretchEnabled;
  j["tuneSemitones"] = l.tuneSemitones;
  j["playMode"] = l.playMode;
  j["fadeIn"] = l.fadeIn;
  j["fadeOut"] = l.fadeOut;
  j["fadeInDur"] = l.fadeIn;
  j["fadeOutDur"] = l.fadeOut;
  j["startPoint"] = static_cast<double>(l.startPoint);
  j["endPoint"] = static_cast<double>(l.endPoint);
  j["useSelection"] = l.useSelection;
  j["allowMidiNoteTailsAcrossLoop"] = l.allowMidiNoteTailsAcrossLoop;
  j["midiTailOverlapMode"] = l.midiTailOverlapMode;
  j["playStartPoint"] = static_cast<double>(l.playStartPoint);
  j["startMode"] = l.startMode;
  // The MIDI group here and the audio group after it run in parallel, each with its own head,
  // loop, phase, anchor, epoch, revision and validity flag. The values are sent even when
  // midiPlaybackSnapshotValid or audioPlaybackSnapshotValid is false, so the flag has to be read
  // with them.
  j["midiPlaybackHeadBeats"] = l.midiPlaybackHeadBeats;
  j["midiPlaybackLoopBeats"] = l.midiPlaybackLoopBeats;
  j["midiPlaybackPhase01"] = l.midiPlaybackPhase01;
  j["midiPlaybackRangeStart01"] = l.midiPlaybackRangeStart01;
  j["midiPlaybackRangeEnd01"] = l.midiPlaybackRangeEnd01;
  j["midiPlaybackAnchorBeat"] = l.midiPlaybackAnchorBeat;
  j["midiPlaybackTransportEpoch"] = l.midiPlaybackTransportEpoch;
  j["midiPlaybackPhaseRevision"] = l.midiPlaybackPhaseRevision;
  j["midiPlaybackSnapshotValid"] = l.midiPlaybackSnapshotValid;
  j["midiPlaybackLoopEnabled"] = l.midiPlaybackLoopEnabled;
  j["audioPlaybackHeadFrame"] = l.audioPlaybackHeadFrame;
  j["audioPlaybackHeadNormalized"] = l.audioPlaybackHeadNormalized;
  j["audioPlaybackHeadBeats"] = l.audioPlaybackHeadBeats;
  j["audioPlaybackLoopBeats"] = l.audioPlaybackLoopBeats;
  j["audioPlaybackPhase01"] = l.audioPlaybackPhase01;
  j["audioPlaybackRangeStart01"] = l.audioPlaybackRangeStart01;
  j["audioPlaybackRangeEnd01"] = l.audioPlaybackRangeEnd01;
  // The warp target has a validity flag of its own, apart from the one for the audio snapshot.
  j["audioPlaybackWarpTargetPhase01"] = l.audioPlaybackWarpTargetPhase01;
  j["audioPlaybackWarpTargetLoopBeats"] = l.audioPlaybackWarpTargetLoopBeats;
  j["audioPlaybackWarpTargetValid"] = l.audioPlaybackWarpTargetValid;
  j["audioPlaybackAnchorBeat"] = l.audioPlaybackAnchorBeat;
  j["audioPlaybackTransportEpoch"] = l.audioPlaybackTransportEpoch;
  j["audioPlaybackPhaseRevision"] = l.audioPlaybackPhaseRevision;
  j["audioPlaybackSnapshotValid"] = l.audioPlaybackSnapshotValid;
  j["waveformZoomX"] = l.waveformZoomX;
  j["waveformViewCenter"] = l.waveformViewCenter;
  j["warpEnabled"] = l.warpEnabled;
  j["warpMarkerCount"] = l.warpMarkerCount;
  j["originalBpm"] = l.originalBpm;
  j["originalBars"] = l.originalBars;
  j["playbackBpm"] = l.playbackBpm;
  j["playbackBars"] = l.playbackBars;
  j["clipId"] = l.clipId;
  j["clipName"] = l.clipName;
  j["clipChannels"] = l.clipChannels;
  return j;
}

}  // namespace

// One field, sceneIndex, feeds four members: sceneIndex and currentSceneIndex as the number,
// sceneId and currentSceneId as the page's id.
nlohmann::json RenderSceneChangedJson(const SceneChanged& s) {
  nlohmann::json j;
  j["type"] = "sceneChanged";
  j["sceneIndex"] = s.sceneIndex;
  j["sceneChainCursor"] = s.sceneChainCursor;
  j["currentSceneIndex"] = s.sceneIndex;
  j["currentSceneId"] = FormatSceneIdForUi(s.sceneIndex);
  SetPendingScene(j, s.hasPendingSceneLaunch, s.pendingSceneIndex);
  j["hasPendingSceneLaunch"] = s.hasPendingSceneLaunch;
  j["hasPendingSceneChange"] = s.hasPendingSceneChange;
  j["pendingSceneChainAuto"] = s.pendingSceneChainAuto;
  j["sceneRuntimeSerial"] = s.sceneRuntimeSerial;
  j["sceneId"] = FormatSceneIdForUi(s.sceneIndex);
  return j;
}

// Shares the current and pending scene members with "sceneChanged", but has no sceneIndex or
// sceneId and adds the scene chain's active step and its paused flag.
nlohmann::json RenderSceneStateChangedJson(const SceneStateChanged& s) {
  nlohmann::json j;
  j["type"] = "sceneStateChanged";
  j["currentSceneIndex"] = s.currentSceneIndex;
  j["currentSceneId"] = FormatSceneIdForUi(s.currentSceneIndex);
  SetPendingScene(j, s.hasPendingSceneLaunch, s.pendingSceneIndex);
  j["hasPendingSceneLaunch"] = s.hasPendingSceneLaunch;
  j["hasPendingSceneChange"] = s.hasPendingSceneChange;
  j["pendingSceneChainAuto"] = s.pendingSceneChainAuto;
  j["sceneRuntimeSerial"] = s.sceneRuntimeSerial;
  j["sceneChainActiveStep"] = s.sceneChainActiveStep;
  j["sceneChainCursor"] = s.sceneChainCursor;
  j["sceneChainPaused"] = s.sceneChainPaused;
  return j;
}

// Returns false with the message untouched when the track has no page id, as the page could not
// tell which track is meant. The caller has to look at the result before it posts.
bool RenderSceneLayersJson(const SceneLayersChanged& cell, nlohmann::json& message) {
  const std::string pageId = TrackDisplayNameForUi(cell.trackId);
  if (pageId.empty()) {
    if (IsVerboseLogEnabled(1)) {
      LogLine(1, "UiEventToJson", __LINE__).stream()
          << "[UiEventToJson][WARN] dropping SceneLayersChanged for unresolved internalTrackId=" << cell.trackId
          << " sceneId=" << cell.sceneId << '\n';
    }
    return false;
  }
  // Set member by member: the message may already be an object the caller filled.
  message["type"] = "sceneLayersChanged";
  message["trackId"] = pageId;
  message["sceneId"] = FormatSceneIdForUi(cell.sceneId);
  message["mode"] = "Multi";
  // Made an array explicitly, so a cell without layers sends [] and not null, which tells the page
  // to show it empty.
  nlohmann::json layers = nlohmann::json::array();
  for (const SceneLayerInfo& layer : cell.layers) {
    layers.push_back(LayerJson(layer));
  }
  message["layers"] = std::move(layers);
  return true;
}

// Writes nothing and returns false for an unresolved track or a negative scene or layer. On
// success it replaces the whole message, unlike RenderSceneLayersJson, which keeps members already
// there.
bool RenderLayerWarpStateJson(const LayerWarpStateChanged& w, nlohmann::json& message) {
  const std::string pageId = TrackDisplayNameForUi(w.trackId);
  if (pageId.empty() || w.sceneId < 0 || w.layerId < 0) {
    return false;
  }
  // An explicit array again: a layer without markers sends [].
  nlohmann::json markers = nlohmann::json::array();
  for (const WarpMarkerPoint& m : w.markers) {
    markers.push_back(nlohmann::json{{"sourceFrame", m.sourceFrame}, {"targetBeat", m.targetBeat}});
  }
  // The layer id goes out as text, so layer 3 is sent as "3".
  message = nlohmann::json{{"type", "layerWarpStateChanged"},
                           {"trackId", pageId},
                           {"sceneId", FormatSceneIdForUi(w.sceneId)},
                           {"layerId", std::to_string(w.layerId)},
                           {"enabled", w.enabled},
                           {"markers", std::move(markers)}};
  return true;
}

// Tests the track alone: the scene number is formatted as it comes. On success the whole message
// is replaced.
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

// Answers a layer request once its result is known, with the request's id under two names and ok
// repeated as "applied". Unlike the renderers above it has no failure result, so the requester
// gets its answer even when the track can no longer be resolved.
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
  // An unresolved track just leaves "trackId" out; the request id still ties the answer to its
  // request.
  const std::string pageId = TrackDisplayNameForUi(a.trackId);
  if (!pageId.empty()) {
    j["trackId"] = pageId;
  }
  // Scene 0 is a real scene, so only a negative number leaves the member out.
  if (a.sceneId >= 0) {
    j["sceneId"] = FormatSceneIdForUi(a.sceneId);
  }
  // Depends on the text and not on ok, so a failure without a text has no "error" member.
  if (!a.error.empty()) {
    j["error"] = a.error;
  }
  return j;
}

}  // namespace tw
