// The song as the engine sees it: the published track list and the objects and counters the
// block render, the master bus and the MIDI input read without the song's mutex.
#include "session/song/song.h"

namespace tw {

std::shared_ptr<const EngineTrackList> Song::engine_track_snapshot() const {
  std::shared_ptr<const PublishedTrackLists> lists = trackLists_.load();
  const EngineTrackList* engine = &lists->engine;
  return std::shared_ptr<const EngineTrackList>(std::move(lists), engine);
}

Metro* Song::engine_metro() const { return metro; }
Master* Song::engine_master() const { return master; }
MidiServer* Song::engine_midi_server() const { return midiServer; }
IAudioConfig* Song::engine_audio_config() const { return audioCfg_; }
bool Song::engine_is_playing() const { return transportRunning.load(std::memory_order_acquire); }
uint64_t Song::engine_session_generation() const {
  return projectSessionGeneration.load(std::memory_order_acquire);
}
uint64_t Song::engine_transport_epoch() const { return transportResetSerial.load(std::memory_order_acquire); }
bool Song::engine_metronome_to_pfl() const { return metronomeToPfl.load(std::memory_order_relaxed); }

}  // namespace tw
