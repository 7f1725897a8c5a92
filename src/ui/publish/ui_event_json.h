#pragma once
// Turning the core's UI events into the page's JSON messages. UI thread.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bus/ui_event.h"

namespace tw {

// Renders the event into `message` and returns true; returns false and leaves `message`
// untouched for an alternative that has no message of its own, or for an event whose track no
// longer exists (logged at verbose level for track states, cell layers and plug-in slots). The
// page's track ids are resolved at this moment, so a moved track is reported where it is now.
// `message` must be null or an object. UI thread.
bool UiEventToJson(const UiEvent& event, nlohmann::json& message);

// The "sc" form of a scene index: "sc" and index + 1.
std::string FormatSceneIdForUi(int32_t sceneIndex);

// The "pluginSlotsChanged" message for a resolved page track id; "changedSlot" only when asked
// (the pump's own snapshot messages leave it out).
nlohmann::json BuildPluginSlotsChangedJson(const PluginSlotsChanged& slots, const std::string& pageTrackId,
                                           bool withChangedSlot);

}  // namespace tw
