#pragma once
// The few services of neighbouring subsystems that the session model calls, gathered in one
// place: the audio engine's rate and idleness, the core thread's undo material flag, the
// process-wide object counter and the cell-layers record.
#include <cstdint>

#include "core/bus/scene_layers_changed.h"

namespace tw {

class IAudioConfig;
class Song;

// The engine's configured sample rate; 44100 when it is not finite or not above 0. Any thread.
double EngineSampleRateOr44100();
// The process-wide audio engine as a track's audio configuration. Any thread.
IAudioConfig* EngineAudioConfig();
// True when no stream runs and no audio callback is executing (removed tracks may be freed).
bool IsAudioEngineIdle();
// True when the core thread serving `song` keeps undo or redo entries that can bring material
// back (clips must then not be purged). False while no core thread runs. Core thread.
bool CoreHistoryKeepsMaterialFor(const Song* song);
// Next value of the process-wide object counter (atomic). Any thread.
uint64_t NextSessionObjectId();
// The live layers of a cell as the page's layer panel shows them; an empty list when the cell
// does not exist. Caller holds the Song's structure mutex or runs on the core thread.
SceneLayersChanged BuildSceneLayersRecord(Song* song, int trackId, int sceneId);

}  // namespace tw
