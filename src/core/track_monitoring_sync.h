#pragma once
// Keeps a track's input plug-ins running or resting as its monitoring and arm state ask.
// Core thread.
#include <cstdint>

namespace tw {

class Song;
class Track;

// `armOverride` above 255 carries the armed state in its low byte; any other value means the
// track's own armed flag. For now the plug-ins keep running whatever the monitoring: the
// insert-chain state machine that rests them has not been built yet.
void SyncTrackPluginsToMonitoring(Song* song, Track* track, uint16_t armOverride);

}  // namespace tw
