#pragma once
// Reading Standard MIDI Files (format 0 or 1, metrical time base) into clip events placed in
// samples through the file's own tempo map. Free of shared state: any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "records/midi_event.h"

namespace tw {

struct DecodedMidiFile {
  std::vector<MidiEvent> events;  // canonical order, offsets below lengthSamples
  uint32_t lengthSamples = 0;
  double lengthBeats = 0.0;  // end tick / ticks per quarter note
  double bpm = 120.0;
};

struct SmfTempoEntry {
  uint64_t tick = 0;
  uint32_t microsecondsPerQuarter = 500000;
  double samplePosition = 0.0;
};

// Reads the file at path. On success returns true with out filled and error empty; on failure
// returns false, out cleared ({}, 0, 0, 120) and error holding the reason ("could not open
// file", "missing MThd header", ...). A sample rate that is not finite or not above 0 counts as
// 44100.
bool ReadStandardMidiFile(const std::string& path, double sampleRate, DecodedMidiFile* out,
                          std::string* error);
// The same on bytes already in memory.
bool ParseStandardMidiFile(const uint8_t* data, size_t size, double sampleRate,
                           DecodedMidiFile* out, std::string* error);

// Sorts (stably) and merges a collected tempo list (the later entry wins on equal ticks), makes
// sure it starts at tick 0 and fills in every entry's sample position.
void BuildSmfTempoMap(std::vector<SmfTempoEntry>& tempos, uint16_t ticksPerQuarter,
                      double sampleRate);
// Sample position of a tick on a map built by BuildSmfTempoMap; 0 for a division of 0, an
// invalid sample rate or an empty map.
double SmfTicksToSamples(uint64_t tick, const std::vector<SmfTempoEntry>& map,
                         uint16_t ticksPerQuarter, double sampleRate);
// The same conversion summed over a tick-ordered tempo list without stored positions.
double MidiTicksToSamples(uint64_t tick, const std::vector<SmfTempoEntry>& tempos,
                          uint16_t ticksPerQuarter, double sampleRate);

}  // namespace tw
