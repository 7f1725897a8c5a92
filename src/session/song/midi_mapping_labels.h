#pragma once
// The texts that name mappings in conflict messages, and the mapping snapshot that history
// edits compare and restore.
#include <string>
#include <vector>

#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_snapshot.h"

namespace tw {

class Song;

// "GLOBAL", "Track N", "Track N (inactive)" or "Track index I", a space and the name, then
// " (gesture)" unless the gesture is empty or "legacy". Takes the Song's structure lock only to
// number the track. Any thread off the render.
std::string FormatMidiMappingConflictLabel(Song* song, const MidiMapping& mapping);
// The labels of the list's other mappings on the candidate's MIDI button, in list order, joined
// by " | "; empty when none.
std::string BuildMidiButtonConflictLabels(Song* song, const std::vector<MidiMapping*>& mappings,
                                          const MidiMapping& candidate);
// The labels of the Song's other mappings on a learned mapping's note or controller button
// (never pitch-bend mappings); pending mappings and indexes beyond the track list read "GLOBAL".
// Takes the mapping lock.
std::string BuildMidiLearnConflictLabels(Song* song, const MidiMapping& learned);
// Replaces `out` with the sorted snapshot of every mapping (by track identity, none first, then
// pending number, then name) and returns true; false, leaving `out` alone, without a Song or
// when a mapping names a track slot outside the list or empty. Takes both mapping locks.
bool CaptureMidiMappingSnapshot(Song* song, std::vector<MidiMappingSnapshot>& out);

}  // namespace tw
