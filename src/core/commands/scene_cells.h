#pragma once
// Cells made and read by the scene structure commands and the cell edits. Core thread, except
// where a function says otherwise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

class Layer;
class Sampler;
class Scene;
class Song;
class Track;

// What a new empty cell of a track is built from, read off the track while it is surely alive
// (under the song's structure lock), so that the cell can be built later outside the lock from
// this alone: the track itself is only named, by its address (which the cell and its layers
// keep) and its serial, and never read again, so a track deleted and freed in between costs
// nothing but a cell that its link refuses.
struct TrackCellPlan {
  Track* track = nullptr;
  uint64_t trackSerial = 0;
  size_t poolSize = 0;  // the larger of the track's mode size and its current pool size
  bool midiTrack = false;
  std::vector<Sampler*> samplers;  // the track's sample players, which its cells share
};

// The plan of a cell of `track` as the track is now. Caller holds the song's structure lock (or
// owns the track); any thread.
TrackCellPlan ReadTrackCellPlan(Track& track);

// A new empty cell from `plan` for scene `index`: owned by the song and the plan's track, id =
// index, named `name`, a pool of the plan's size whose slots hold no layer yet, and the track's
// samplers. Not linked
// into the track; reads nothing of the track. Any thread, for a cell no other thread sees yet.
Scene* MakeCellFromPlan(Song& song, const TrackCellPlan& plan, int index, const std::string& name);

// A new empty cell of `track` for scene `index`, as MakeCellFromPlan builds it from the track's
// plan as it is now. Not linked into the track. The caller keeps the track alive.
Scene* MakeCellForTrack(Song& song, Track& track, int index, const std::string& name);

// MakeCellForTrack named after the song's scene name of that index; null without a song or a
// track.
Scene* MakeEmptyCellForTrackCore(Song* song, Track* track, int index);

// The used layer slots of a cell in pool order; empty for no cell.
std::vector<Layer*> CollectUsedLayers(const Scene* cell);

}  // namespace tw
