#pragma once
// The rules that decide whether MIDI mappings may share one control: the legacy conflict test,
// the message for an incompatible set of gestures, and the status byte of a message kind.
#include <cstdint>
#include <vector>

#include "midimap_model/midi_mapping.h"

namespace tw {

// The first other mapping of `mappings` that conflicts with `mapping`, or null. Only note off,
// note on, control change and pitch bend take part; a candidate has the same note and channel
// (and the same kind for CC and pitch bend, a note kind for notes). A pitch-bend candidate
// always conflicts, any other when either gesture is "legacy". Any thread holding the list.
const MidiMapping* FindLegacyGestureConflict(const std::vector<MidiMapping*>& mappings, const MidiMapping& mapping);

// Null when the gestures mapped to one control are compatible, else the text that says why not.
const char* MidiMappingValidationMessage(const MappedGestures& gestures);

// The status byte of a message kind ("pitchbend" 0xE0, "cc" 0xB0, "note" 0x90) on the channel
// clamped to 0..15; 0 for any other kind.
uint8_t MidiStatusForMessageKind(const std::string& kind, int channel);

}  // namespace tw
