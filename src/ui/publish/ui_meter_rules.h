#pragma once
// The rules that decide which meters the page sees and when a level counts as changed. UI
// thread, with the Song's lock held where a Song is passed.
#include <cstdint>

#include "ui/publish/ui_pump_state.h"

namespace tw {

class AudioServer;
class Song;
class Track;

// A non-finite value counts as 0; a fall to exactly 0 always counts; otherwise a move of more
// than 0.001.
bool MeterValueChanged(float previous, float current);
// Whether a non-return track's meters carry signal: engine-active and playing, recording or
// monitoring its input by its monitor style, arm and auto behaviour.
bool IsTrackMeterLive(const Track* track);
// Whether a return track (ids 1000..1003) carries signal: while the transport plays or a track
// records, or while a live track sends to it above 0.000001.
bool IsReturnTrackMeterLive(Song& song, const Track* track);
void ClearTrackMeterLevels(TrackMeterRecord& record);
// The sum of the five stage durations of the last rendered engine block, in microseconds.
uint32_t EngineBlockStageMicros(const AudioServer& server);

}  // namespace tw
