#pragma once
// Rebuilding one track's cells from the "Scenes" array of its project entry: each cell's stop
// button and its layers with every playback value, selection, warp markers, feedback count,
// mute and solo, and on MIDI tracks the MIDI events. Layers take the cell's free slots.
#include <nlohmann/json_fwd.hpp>

namespace tw {

class Track;

// Every problem costs at most one cell or one layer and is logged; the rest loads. UI thread,
// inside the project load, after the clip pool was loaded.
void RestoreProjectCells(Track& track, const nlohmann::json& scenes);

}  // namespace tw
