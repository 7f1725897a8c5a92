#pragma once
// Standard MIDI Files from clip events timed in samples: format 0 (one track) or format 1 (one
// track per event list), one tempo, ticks per quarter note as the division, every event with
// its own status byte; the reader is standard_midi_file.h beside it. Free of shared state: any
// thread.
#include <cstdint>
#include <string>
#include <vector>

#include "records/midi_event.h"

namespace tw {

// The file of one event list (sorted here) as format 0.
std::vector<uint8_t> BuildStandardMidiFileSingleTrack(std::vector<MidiEvent> events, double bpm, double sampleRate,
                                                      int ppq);
// The file of several event lists as format 1, one track chunk each in list order; empty for an
// empty list of lists.
std::vector<uint8_t> BuildStandardMidiFileMultiTrack(std::vector<std::vector<MidiEvent>> eventLists, double bpm,
                                                     double sampleRate, int ppq);
// The track data (without the "MTrk" head) of a sorted list: the tempo, the events, the end.
// Events whose status is not a channel message (0x80..0xEF) are left out: nothing could read
// them back.
std::vector<uint8_t> BuildMidiTrackChunkData(const std::vector<MidiEvent>& events, double bpm, double sampleRate,
                                             int ppq);
// Sorts by sample offset, at one instant by the status's kind (note-offs before note-ons).
void SortEventsForStandardMidiFile(std::vector<MidiEvent>& events);
// Microseconds per quarter note: 60,000,000 / bpm rounded, 500,000 for a bpm that is not a
// positive number, at most 0xFFFFFF (the field's 24 bits; below 3.5763 BPM the tempo would
// otherwise wrap). Ticks are counted at the tempo written.
uint32_t StandardMidiFileTempo(double bpm);
void AppendBigEndian32(std::vector<uint8_t>& bytes, uint32_t value);
// Replaces the file at the UTF-8 path with the bytes as one step (a temporary file beside it,
// renamed over it), so a failed write leaves what was there. False when it cannot be written;
// nothing is created in a folder that does not exist.
bool WriteBytesToFile(const std::string& utf8Path, const std::vector<uint8_t>& bytes);

}  // namespace tw
