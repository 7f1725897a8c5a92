#pragma once
// Cells made and read by the scene structure commands and the cell edits. Core thread.
#include <string>
#include <vector>

namespace tw {

class Layer;
class Scene;
class Song;
class Track;

// A new empty cell of `track` for scene `index`: owned by the song and the track, id = index,
// named `name`, a layer pool of the larger of the track's mode size and its current pool size,
// and the track's samplers. Not linked into the track.
Scene* MakeCellForTrack(Song& song, Track& track, int index, const std::string& name);

// MakeCellForTrack named after the song's scene name of that index; null without a song or a
// track.
Scene* MakeEmptyCellForTrackCore(Song* song, Track* track, int index);

// The used layer slots of a cell in pool order; empty for no cell.
std::vector<Layer*> CollectUsedLayers(const Scene* cell);

}  // namespace tw
