#pragma once
// The repair after material left the session or was replaced: the master clip follows the
// material that is left, and a session left without material gets its transport reset; and the
// frame-to-beat map of a layer's warp markers. Core thread.
#include <cstdint>
#include <vector>

#include "dsp/warp/warp_marker.h"

namespace tw {

class CoreThread;
class Layer;
class Track;
namespace warp {
class WarpMap;
}

// Asks for a new warp render of one layer (CoreThread::requestLayerWarpRender_); the track and
// scene index name where it lies for callers that hold them. Core thread.
void RequestLayerWarpRender(CoreThread& core, Track* track, int32_t sceneIndex, Layer* layer);

// Builds `out` from the markers over `frames` frames at `sampleRate`, `bpm` as both source and
// target tempo. False when the map cannot be built (a rate or tempo that is not positive).
bool BuildWarpMapFromMarkers(int64_t frames, double sampleRate, double bpm, const std::vector<WarpMarker>& markers,
                             warp::WarpMap& out);

// Makes the first material met the master clip when none (or a vanished one) is set; with no
// material left clears the master clip and, unless a track still records, resets the empty
// song's transport, position and (when a master was set) the tempo to 120. `reason` (or
// "unknown") is logged. Looks through Song::take_material_census, so a master still where it
// was seen costs a lookup, not a walk over the session. Takes the Song's structure mutex. Core
// thread.
void MaterialEditMasterClipRepair(CoreThread& core, const char* reason);

}  // namespace tw
