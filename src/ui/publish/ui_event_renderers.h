#pragma once
// The renderers behind UiEventToJson, one per message; those that name a track resolve it and
// return false (leaving the message alone) when it is gone. UI thread.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bus/ui_event.h"

namespace tw {

// Adds a member at the end of an object's map. Cheap only when members are added in ascending
// key order; a key already present is left as it was, so keys must be unique.
template <class Value>
void AppendMember(nlohmann::json::object_t& members, const char* key, Value&& value) {
  members.emplace_hint(members.end(), key, std::forward<Value>(value));
}

// The page's id of the track an event names; empty when the track is gone, which is logged at
// verbose level as the event `eventName` dropped (with the scene where one is given).
std::string PageTrackIdOrLogDrop(int32_t trackId, const char* eventName,
                                 std::optional<int32_t> sceneId = std::nullopt);

bool RenderTrackStateJson(const TrackState& state, nlohmann::json& message);

nlohmann::json RenderTransportJson(const TransportChanged& transport);
nlohmann::json RenderGlobalMidiSwingJson(const GlobalMidiSwingChanged& swing);
nlohmann::json RenderMetronomeJson(const MetronomeStateChanged& metronome);
nlohmann::json RenderMasterStateJson(const MasterStateChanged& master);
nlohmann::json RenderPflStateJson(const PflStateChanged& pfl);

nlohmann::json RenderSceneChangedJson(const SceneChanged& scene);
nlohmann::json RenderSceneStateChangedJson(const SceneStateChanged& scene);
bool RenderSceneLayersJson(const SceneLayersChanged& cell, nlohmann::json& message);
bool RenderLayerWarpStateJson(const LayerWarpStateChanged& warp, nlohmann::json& message);
bool RenderCellStopButtonJson(const CellStopButtonChanged& cell, nlohmann::json& message);
nlohmann::json RenderLayerRequestAckJson(const LayerRequestResult& ack);

nlohmann::json RenderMidiRoutingJson(const MidiRoutingChanged& routing);
nlohmann::json RenderMidiMapCreatedJson(const MidiMapCreated& created);

}  // namespace tw
