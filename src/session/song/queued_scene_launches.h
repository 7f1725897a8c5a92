#pragma once
// Helpers of the bar pass shared with the scene launcher: resolving the prearmed recordings a
// scene launch queued, and resetting the layers of a cell a track leaves or enters.
namespace tw {

class Scene;
class Song;
class TimedActionList;

// Keeps, converts (into a StopRecording and maybe a StartRecording on the track's current
// scene) or deletes every prearmed entry of `list` that targets a cell (prearmScene >= 0);
// deleted entries become null. Allocates nothing. Core thread, at the start of the bar pass.
void ProcessQueuedSceneLaunches(Song* song, TimedActionList& list);

// Every live layer of the cell that is not recording is reset to its start and stops playing;
// returns how many were reset. Null cell: 0. Core thread.
int ResetInactiveSceneLayersCounted(Scene* cell);
void ResetInactiveSceneLayers(Scene* cell);

}  // namespace tw
