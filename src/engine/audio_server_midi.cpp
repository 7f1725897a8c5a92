// MIDI input of the engine block. The least form: no port is read yet, so no block carries
// MIDI events, no clock is followed and no track receives events.
#include "engine/audio_server.h"

namespace tw {

void AudioServer::processBlockMidiInput(EngineSong&, int64_t) { blockMidiEventCount = 0; }

void AudioServer::applyMidiClockFollower(EngineSong&, int64_t) {}

uint32_t AudioServer::collectTrackMidiEvents(const EngineTrackList&, const EngineTrack&, MidiInputEvent*) {
  return 0;
}

EngineTrack* AudioServer::midiTargetTrack(const EngineTrackList&, int) { return nullptr; }

}  // namespace tw
