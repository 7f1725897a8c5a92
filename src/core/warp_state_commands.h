#pragma once
// The repair after material left the session or was replaced: the master clip follows the
// material that is left, and a session left without material gets its transport reset; and the
// frame-to-beat map of a layer's warp markers. Core thread.
#include <cstdint>
#include <vector>

#include "dsp/warp_marker.h"

namespace tw {

class CoreThread;
namespace warp {
class WarpMap;
}

// Builds `out` from the markers over `frames` frames at `sampleRate`, `bpm` as both source and
// target tempo. False when the map cannot be built (a rate or tempo that is not positive).
bool BuildWarpMapFromMarkers(int64_t frames, double sampleRate, double bpm, const std::vector<WarpMarker>& markers,
                             warp::WarpMap& out);

// Makes the first material met the master clip when none (or a vanished one) is set; with no
// material left clears the master clip and, unless a track still records, resets the empty
// song's transport, position and (when a master was set) the tempo to 120. `reason` (or
// "unknown") is logged. Takes the Song's structure mutex. Core thread.
void MaterialEditMasterClipRepair(CoreThread& core, const char* reason);

}  // namespace tw
