#pragma once
// The renderers behind UiEventToJson, one per message; those that name a track resolve it and
// return false (leaving the message alone) when it is gone. UI thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus/ui_event.h"
#include "ui/host/web_message_writer.h"

namespace tw {

// Adds a member at the end of an object's map. Cheap only when members are added in ascending
// key order; a key already present is left as it was, so keys must be unique.
template <class Value>
void AppendMember(nlohmann::json::object_t& members, const char* key, Value&& value) {
  members.emplace_hint(members.end(), key, std::forward<Value>(value));
}

// A list of floats as a member's value: an array of numbers, each written as a double.
struct FloatList {
  const float* values;
  size_t count;
};

// The members of a message as a visitor gives them (key, value), in ascending key order, put
// into a tree object: each lands at the end of the map without a search.
class TreeMembers {
 public:
  explicit TreeMembers(nlohmann::json& object) : members_(object.get_ref<nlohmann::json::object_t&>()) {}
  template <class Value>
  void operator()(const char* key, const Value& value) {
    AppendMember(members_, key, value);
  }
  void operator()(const char* key, FloatList list) {
    nlohmann::json values = nlohmann::json::array();
    for (size_t i = 0; i < list.count; ++i) values.push_back(static_cast<double>(list.values[i]));
    AppendMember(members_, key, std::move(values));
  }

 private:
  nlohmann::json::object_t& members_;
};

// The same members written as text with the message writer.
class TextMembers {
 public:
  explicit TextMembers(WebMessageWriter& writer) : writer_(writer) {}
  template <class Value>
  void operator()(const char* key, const Value& value) {
    writer_.member(key, value);
  }
  void operator()(const char* key, FloatList list) {
    writer_.key(key);
    writer_.beginArray();
    for (size_t i = 0; i < list.count; ++i) writer_.value(static_cast<double>(list.values[i]));
    writer_.endArray();
  }
  void operator()(const char* key, const std::vector<int32_t>& list) {
    writer_.key(key);
    writer_.beginArray();
    for (const int32_t v : list) writer_.value(v);
    writer_.endArray();
  }
  void operator()(const char* key, const nlohmann::json& value) {
    writer_.key(key);
    writer_.write(value);
  }

 private:
  WebMessageWriter& writer_;
};

// The page's id of the track an event names; empty when the track is gone, which is logged at
// verbose level as the event `eventName` dropped (with the scene where one is given).
std::string PageTrackIdOrLogDrop(int32_t trackId, const char* eventName,
                                 std::optional<int32_t> sceneId = std::nullopt);

bool RenderTrackStateJson(const TrackState& state, nlohmann::json& message);
// Posts the "trackState" message written straight as text; false (nothing posted) when the
// track is gone.
bool PostTrackStateText(platform::WebView* webView, const TrackState& state);

nlohmann::json RenderTransportJson(const TransportChanged& transport);
nlohmann::json RenderGlobalMidiSwingJson(const GlobalMidiSwingChanged& swing);
nlohmann::json RenderMetronomeJson(const MetronomeStateChanged& metronome);
nlohmann::json RenderMasterStateJson(const MasterStateChanged& master);
nlohmann::json RenderPflStateJson(const PflStateChanged& pfl);

nlohmann::json RenderSceneChangedJson(const SceneChanged& scene);
nlohmann::json RenderSceneStateChangedJson(const SceneStateChanged& scene);
bool RenderSceneLayersJson(const SceneLayersChanged& cell, nlohmann::json& message);
// Posts the "sceneLayersChanged" message written straight as text; false (nothing posted) when
// the track is gone.
bool PostSceneLayersText(platform::WebView* webView, const SceneLayersChanged& cell);
bool RenderLayerWarpStateJson(const LayerWarpStateChanged& warp, nlohmann::json& message);
bool RenderCellStopButtonJson(const CellStopButtonChanged& cell, nlohmann::json& message);
nlohmann::json RenderLayerRequestAckJson(const LayerRequestResult& ack);

nlohmann::json RenderMidiRoutingJson(const MidiRoutingChanged& routing);
nlohmann::json RenderMidiMapCreatedJson(const MidiMapCreated& created);

}  // namespace tw
