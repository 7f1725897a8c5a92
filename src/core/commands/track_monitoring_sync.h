#pragma once
// Keeps a track's input plug-ins running while the track is monitored with the transport
// stopped, and rests them again when monitoring ends. Core thread.
#include <cstdint>

namespace tw {

class Song;
class Track;

// `armOverride` above 255 carries the armed state in its low byte; any other value means the
// track's own armed flag. While monitoring is active with an input gain above 1e-4, every
// plug-in of the track that takes audio input and is not running gets transport and processing
// started (unless the song plays); otherwise, when neither the song nor the track plays, the
// running ones are stopped. Nothing happens for a null song or track.
void SyncTrackPluginsToMonitoring(Song* song, Track* track, uint16_t armOverride);
// The same on the track's own song; `code` is passed on as the arm override.
void SyncTrackPluginsToMonitoring(Track* track, int32_t code);

// Whether the track's monitoring lets input through, and at which gain, for the armed state
// given. Core thread (reads the track's monitor settings and the preferences).
struct TrackMonitoringInput {
  bool active = false;
  float gain = 0.0f;
};
TrackMonitoringInput ComputeTrackMonitoringInput(const Track& track, bool armed);

}  // namespace tw
