#pragma once
// A detached copy of one cell for a history record that must bring the cell back as it was.
namespace tw {

class Scene;
class Track;

// A new cell for `track` at `sceneIndex` holding a copy of every used layer of the track's cell
// there (clips shared, MIDI copied) and its stop-button flag; null for a null track or an index
// outside its cells. The caller owns the copy. Caller holds the Song's structure mutex; core
// thread.
Scene* cloneCellForHistory(Track* track, int sceneIndex);

}  // namespace tw
