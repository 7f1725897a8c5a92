/*
 * Chooses, by the alternative an event holds, which renderer builds the page's message, and builds
 * a few small messages in place. An event can take one of two paths: PostUiEventAsText posts track
 * states and cell layers as text, and UiEventToJson fills a JSON tree for the caller to post. The
 * pump tries the text path first and builds a tree only when that returns false. The two helpers
 * at the top give both paths the same scene ids and the same treatment of a track that is gone.
 */
#include "ui/publish/ui_event_json.h"
#include "ui/publish/ui_event_text.h"

#include <algorithm>

#include "runtime/log.h"
#include "ui/publish/ui_event_renderers.h"
#include "ui/publish/ui_track_display_ids.h"

namespace tw {
// The index is widened to 64 bits before 1 is added, so the largest int32 cannot overflow. Index 0
// gives "sc1" and index 7 gives "sc8". A negative index is not refused here (-1 gives "sc0"), so
// callers for whom it means "no scene" test for it first.
std::string FormatSceneIdForUi(int32_t sceneIndex) {
  return "sc" + std::to_string(static_cast<int64_t>(sceneIndex) + 1);
}

// The empty string is the only sign that the track did not resolve, so each caller must test for
// it before writing to its message. Logging changes nothing in the result.
std::string PageTrackIdOrLogDrop(int32_t trackId, const char* eventName, std::optional<int32_t> sceneId) {
  std::string pageId = TrackDisplayNameForUi(trackId);
  if (pageId.empty() && IsVerboseLogEnabled(1)) {
    LogLine line(1, "UiEventToJson", __LINE__);
    line.stream() << "[UiEventToJson][WARN] dropping " << eventName << " for unresolved internalTrackId=" << trackId;
    // The log shows the raw scene index, one less than the number in the page's "sc" id.
    if (sceneId.has_value()) {
      line.stream() << " sceneId=" << *sceneId;
    }
    line.stream() << '\n';
  }
  return pageId;
}

// The results of the two Post functions are ignored on purpose of the contract: true means the
// event was dealt with here, even when its track was gone and nothing was posted. Passing their
// false on would make the pump render the same event again as a tree and log the drop a second
// time.
bool PostUiEventAsText(platform::WebView* webView, const UiEvent& event) {
  switch (event.index()) {
    case kUiEventIndex<TrackState>:
      PostTrackStateText(webView, *event.getIf<TrackState>());
      return true;
    case kUiEventIndex<SceneLayersChanged>:
      PostSceneLayersText(webView, *event.getIf<SceneLayersChanged>());
      return true;
    default:
      return false;
  }
}

// Each case dereferences getIf without a null check, which holds only while the type in the case
// label and the type in getIf are the same. Cases that assign `message` replace whatever the
// caller had in it.
bool UiEventToJson(const UiEvent& event, nlohmann::json& message) {
  switch (event.index()) {
    case kUiEventIndex<TransportChanged>:
      message = RenderTransportJson(*event.getIf<TransportChanged>());
      return true;
    case kUiEventIndex<TempoChanged>:
      message = nlohmann::json{{"type", "tempo"}, {"bpm", event.getIf<TempoChanged>()->bpm}};
      return true;
    case kUiEventIndex<GlobalTimeStretchChanged>:
      message = nlohmann::json{{"type", "globalTimeStretch"},
                               {"enabled", event.getIf<GlobalTimeStretchChanged>()->enabled}};
      return true;
    case kUiEventIndex<GlobalMidiSwingChanged>:
      message = RenderGlobalMidiSwingJson(*event.getIf<GlobalMidiSwingChanged>());
      return true;
    case kUiEventIndex<MetronomeStateChanged>:
      message = RenderMetronomeJson(*event.getIf<MetronomeStateChanged>());
      return true;
    case kUiEventIndex<MidiRoutingChanged>:
      message = RenderMidiRoutingJson(*event.getIf<MidiRoutingChanged>());
      return true;
    case kUiEventIndex<MasterStateChanged>:
      message = RenderMasterStateJson(*event.getIf<MasterStateChanged>());
      return true;
    case kUiEventIndex<PflStateChanged>:
      message = RenderPflStateJson(*event.getIf<PflStateChanged>());
      return true;
    // The pump's own posting never gets here for track states or cell layers, since
    // PostUiEventAsText takes them first. These cases serve callers that want the tree.
    case kUiEventIndex<TrackState>:
      return RenderTrackStateJson(*event.getIf<TrackState>(), message);
    case kUiEventIndex<SceneChanged>:
      message = RenderSceneChangedJson(*event.getIf<SceneChanged>());
      return true;
    case kUiEventIndex<SceneStateChanged>:
      message = RenderSceneStateChangedJson(*event.getIf<SceneStateChanged>());
      return true;
    case kUiEventIndex<SceneLayersChanged>:
      return RenderSceneLayersJson(*event.getIf<SceneLayersChanged>(), message);
    case kUiEventIndex<LayerWarpStateChanged>:
      return RenderLayerWarpStateJson(*event.getIf<LayerWarpStateChanged>(), message);
    case kUiEventIndex<CellStopButtonChanged>:
      return RenderCellStopButtonJson(*event.getIf<CellStopButtonChanged>(), message);
    // This only renders the answer. The pump sends these events through PostLayerRequestAnswer
    // instead, which first claims the parked request so that it gets one final reply.
    case kUiEventIndex<LayerRequestResult>:
      message = RenderLayerRequestAckJson(*event.getIf<LayerRequestResult>());
      return true;
    case kUiEventIndex<PluginSlotsChanged>: {
      const PluginSlotsChanged& slots = *event.getIf<PluginSlotsChanged>();
      const std::string pageId = PageTrackIdOrLogDrop(slots.trackId, "PluginSlotsChanged");
      // Returning before the assignment is what leaves `message` untouched for a track that is
      // gone.
      if (pageId.empty()) {
        return false;
      }
      message = BuildPluginSlotsChangedJson(slots, pageId, true);
      return true;
    }
    case kUiEventIndex<MidiMapCreated>:
      message = RenderMidiMapCreatedJson(*event.getIf<MidiMapCreated>());
      return true;
    case kUiEventIndex<MidiLearnRejected>: {
      const MidiLearnRejected& r = *event.getIf<MidiLearnRejected>();
      message = nlohmann::json{{"type", "midiLearnRejected"},
                               {"text", r.text},
                               {"projectSessionGeneration", r.projectSessionGeneration},
                               {"captureId", r.captureId}};
      return true;
    }
    case kUiEventIndex<MidiMapDeleted>: {
      const MidiMapDeleted& d = *event.getIf<MidiMapDeleted>();
      // A negative parentTrackIndex gives the scope "selected", and 0 or above gives "track".
      // RenderMidiMapCreatedJson uses the same rule, so change both together.
      message = nlohmann::json{{"type", "midiMapDeleted"},
                               {"controlName", d.controlName},
                               {"parentTrackIndex", d.parentTrackIndex},
                               {"trackId", d.trackId},
                               {"projectSessionGeneration", d.projectSessionGeneration},
                               {"scope", d.parentTrackIndex < 0 ? "selected" : "track"}};
      return true;
    }
    case kUiEventIndex<MidiMapGlobalCleared>: {
      const MidiMapGlobalCleared& c = *event.getIf<MidiMapGlobalCleared>();
      message = nlohmann::json{{"type", "midiMapGlobalCleared"},
                               {"deletedCount", c.deletedCount},
                               {"projectSessionGeneration", c.projectSessionGeneration}};
      return true;
    }
    // An event without a case here yields false, and the pump then posts nothing for it.
    default:
      return false;
  }
}

}  // namespace tw
