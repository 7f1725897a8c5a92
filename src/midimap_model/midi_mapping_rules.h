#pragma once
// The rules that decide whether the mappings of one MIDI button can be told apart by gesture:
// the gesture census of a button, the text that says why a census is not a valid set, the
// legacy conflict test, and the link between a message kind and its status byte.
#include <cstdint>
#include <string>
#include <vector>

#include "midimap_model/midi_mapping.h"

namespace tw {

// The gesture census of one button over a mapping list.
struct MidiButtonGestureInfo {
  uint8_t gestureMask = 0;  // union of the bits of the button's supported explicit mappings
  bool hasLegacy = false;
  bool unsupported = false;
  bool duplicateGesture = false;
  bool ccPairMismatch = false;
  uint8_t ccPressValue = 127;
  uint8_t ccReleaseValue = 0;
  bool ccPairTaken = false;  // a supported controller mapping has set the pair

  // A gesture is recognised on the button: some bit and none of the four flags.
  bool valid() const { return gestureMask != 0 && !hasLegacy && !unsupported && !duplicateGesture && !ccPairMismatch; }
};

// True for the note class (status 0x80..0x9F).
inline bool IsNoteStatus(uint64_t status) { return status >= 0x80 && status <= 0x9F; }
inline bool IsControllerStatus(uint64_t status) { return status >= 0xB0 && status <= 0xBF; }
inline bool IsPitchBendStatus(uint64_t status) { return status >= 0xE0 && status <= 0xEF; }

// Whether `mapping` lies on the button (note, channel, class) of the census: for `statusKind`
// 0xB0 the controller class, for anything else the note class.
bool IsOnCensusButton(const MidiMapping& mapping, int64_t note, int64_t channel, int statusKind);
// Adds one mapping of the button to the census (the census rules in list order).
void AddToMidiButtonCensus(MidiButtonGestureInfo& info, const MidiMapping& mapping, bool controllerClass);
// Closes a census after its last mapping (press-and-hold beside another gesture is unsupported).
void FinishMidiButtonCensus(MidiButtonGestureInfo& info);
// The census of the button over the whole list in order; null entries are skipped and
// inactive mappings count. Any thread holding the list; allocates nothing.
MidiButtonGestureInfo CollectMappedGesturesForControl(const std::vector<MidiMapping*>& mappings, int64_t note,
                                                      int64_t channel, int statusKind);
// Null when the census is not asked to explain anything (no gesture bit and not unsupported) or
// is a valid set; else the English text of the first rule it breaks.
const char* MidiMappingValidationMessage(const MidiButtonGestureInfo& info);
// The first other mapping of the list on the candidate's button (note, controller or pitch-bend
// class) for which the candidate is a pitch-bend mapping, that mapping's gesture is "legacy",
// or the candidate's is; null when none or the candidate has no such class.
const MidiMapping* FindLegacyGestureConflict(const std::vector<MidiMapping*>& mappings, const MidiMapping& candidate);
// Whether `other` shares the MIDI button of `candidate` (same note and channel, and the same
// class: controller, pitch bend, or note-on and note-off together).
bool SharesMidiButton(const MidiMapping& candidate, const MidiMapping& other);

// The status byte of a message kind on the channel clamped to 0..15: "note" 0x90, "cc" 0xB0,
// "pitchbend" 0xE0; 0 for any other kind.
uint8_t MidiStatusForMessageKind(const std::string& kind, int64_t channel);
// True for the continuous actions: "GAIN", "PAN", "VOLUME", "SONG_BPM", "METRO_SPEED" and
// "SEND_A" to "SEND_D".
bool IsExpressionMidiAction(const std::string& name);
// True for the control types a mapping acts on: "momentary", "toggle", "momentary_timer" and
// "expression".
bool IsKnownMidiControlType(const std::string& type);
// True for the message types a mapping is given: "std", as MIDI learn sets it, and the message
// kinds "note", "cc" and "pitchbend".
bool IsKnownMidiMessageType(const std::string& type);

}  // namespace tw
