// Track resolution and dropping in the event conversion: ids resolved at rendering time,
// unresolved tracks dropped (with the verbose warning where one is due), the master without a
// Song, and alternatives that have no message.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "ui/publish/ui_event_json.h"
#include "ui/ui_publish_rig.h"

namespace tw {
namespace {

using test::UiPublishRig;

// Wraps the record in an event, converts it and hands back whether a message came out. The event
// is released on both outcomes, so a dropped record gives up its payload just like a rendered one.
// Taking the record by value lets callers pass temporaries or move records in.
template <class T>
bool Render(T record, nlohmann::json& message) {
  UiEvent event = UiEvent::From(record);
  const bool rendered = UiEventToJson(event, message);
  ReleaseUiEvent(event);
  return rendered;
}

TEST(UiEventJsonTest, UnresolvedTracksDropTheirEventsAndWarnWhereDue) {
  UiPublishRig rig({5});
  test::LogCapture log;
  struct Case {
    std::function<bool(nlohmann::json&)> render;
    const char* warning;  // null: dropped silently
  };
  // The rig's only track has id 5, so every record naming track 9 fails to resolve. The warp
  // record for track 5 does resolve its track and is dropped for its -1 instead.
  const Case cases[] = {
      {[](nlohmann::json& m) {
         TrackState state;
         state.trackId = 9;
         return Render(state, m);
       },
       "[UiEventToJson][WARN] dropping TrackState for unresolved internalTrackId=9"},
      {[](nlohmann::json& m) { return Render(SceneLayersChanged{9, 3, {}}, m); },
       "[UiEventToJson][WARN] dropping SceneLayersChanged for unresolved internalTrackId=9 sceneId=3"},
      {[](nlohmann::json& m) {
         PluginSlotsChanged slots;
         slots.trackId = 9;
         return Render(std::move(slots), m);
       },
       "[UiEventToJson][WARN] dropping PluginSlotsChanged for unresolved internalTrackId=9"},
      {[](nlohmann::json& m) { return Render(LayerWarpStateChanged{9, 0, 0, true, {}}, m); }, nullptr},
      {[](nlohmann::json& m) { return Render(LayerWarpStateChanged{5, 0, -1, true, {}}, m); }, nullptr},
      {[](nlohmann::json& m) { return Render(CellStopButtonChanged{9, 0, true}, m); }, nullptr},
      {[](nlohmann::json& m) { return Render(ReservedEvent4{}, m); }, nullptr},
      {[](nlohmann::json& m) {
         AudioDeviceList list;
         return Render(std::move(list), m);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    nlohmann::json message;
    EXPECT_FALSE(c.render(message));
    // A dropped event must leave the caller's message untouched, still the null it was constructed
    // as.
    EXPECT_TRUE(message.is_null());
  }
  // One capture spans all the cases, so the warnings are looked up after the last render.
  const std::string text = log.Finish();
  for (const Case& c : cases) {
    if (c.warning != nullptr) {
      EXPECT_NE(text.find(c.warning), std::string::npos) << c.warning;
    }
  }
}

TEST(UiEventJsonTest, TrackIdsAreResolvedWhenRenderedAndSourcesTakeTheirForms) {
  UiPublishRig rig({3, 5, 9});
  TrackState state;
  state.trackId = 5;
  struct Case {
    int32_t source;
    nlohmann::json expected;
  };
  // Ids become one-based places in the song's track list: with 3, 5 and 9 loaded, id 9 is third
  // and gives "t3". The source -2 passes through as a number, -1 becomes null, and 42, which no
  // track has, becomes an empty string.
  const Case cases[] = {{-2, -2}, {-1, nullptr}, {9, "t3"}, {42, ""}};
  for (const Case& c : cases) {
    state.internalInputSourceTrackId = c.source;
    nlohmann::json message;
    ASSERT_TRUE(Render(state, message));
    EXPECT_EQ(message["trackId"], "t2");
    EXPECT_EQ(message["internalInputSourceTrackId"], c.expected) << c.source;
  }
  // Erasing takes only the pointer out of the list. With track 3 gone, id 5 moves from second to
  // first place, so the same record now renders as "t1". The pointer goes back to the front before
  // the rig is torn down.
  Track* first = rig.song().tracks[0];
  rig.song().tracks.erase(rig.song().tracks.begin());
  nlohmann::json moved;
  ASSERT_TRUE(Render(state, moved));
  EXPECT_EQ(moved["trackId"], "t1");
  rig.song().tracks.insert(rig.song().tracks.begin(), first);
}

TEST(UiEventJsonTest, MasterRendersWithoutSongAndLayerAckWithoutTrack) {
  UiPublishRig rig;
  // With no song in the runtime no track id can be resolved, yet -2 still renders as the master.
  ClearRuntimeContext();
  nlohmann::json stop;
  ASSERT_TRUE(Render(CellStopButtonChanged{-2, 0, false}, stop));
  EXPECT_EQ(stop["trackId"], "master");
  nlohmann::json ack;
  // Track 5 cannot be resolved, but the ack is rendered without a trackId rather than dropped.
  // Scene index 2 needs no song and becomes "sc3".
  ASSERT_TRUE(Render(LayerRequestResult{"r1", "layer:setGain", "gain", 5, 2, 7, 1, 1, true, false, true, ""}, ack));
  EXPECT_FALSE(ack.contains("trackId"));
  EXPECT_FALSE(ack.contains("error"));
  EXPECT_EQ(ack["sceneId"], "sc3");
  // The JSON library keeps object keys sorted, so bpm precedes type whatever the insertion order,
  // and a whole-valued double keeps its ".0".
  EXPECT_EQ(SerializeWebMessage(nlohmann::json{{"type", "tempo"}, {"bpm", 120.0}}), R"({"bpm":120.0,"type":"tempo"})");
}

}  // namespace
}  // namespace tw
