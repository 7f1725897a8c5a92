#pragma once
// The few services of neighbouring subsystems that the session model calls, gathered in one
// place: the audio engine's rate and idleness, the core thread's undo material flag and the
// publication of a cell's layers.
#include <cstdint>

namespace tw {

class IAudioConfig;
class Song;

// The engine's configured sample rate; 44100 when it is not finite or not above 0. Any thread.
double EngineSampleRateOr44100();
// The process-wide audio engine as a track's audio configuration. Any thread.
IAudioConfig* EngineAudioConfig();
// True when no stream runs and no audio callback is executing (removed tracks may be freed).
// Never waits, not even for a stream stop in progress (the core thread asks in every pass).
bool IsAudioEngineIdle();
// True when the core thread serving `song` keeps undo or redo entries that can bring material
// back (clips must then not be purged). False while no core thread runs. Core thread.
bool CoreHistoryKeepsMaterialFor(const Song* song);
// Publishes the notice of the cell's layer list, whose record the UI thread builds from `song`
// when it renders it (a full bus drops it); a null song (a cell of no session) publishes
// nothing. Allocates nothing; any thread.
void PublishCellLayers(Song* song, int32_t trackId, int32_t sceneId);

}  // namespace tw
