#pragma once
// The stored form of one mapping: an entry of the "MidiMap" array of a project file and of the
// MIDI map file. Capitalised keys, tracks named by internal index, numbers written as unsigned
// 64-bit integers (so a channel of -1 is 18446744073709551615).
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "midimap_model/midi_mapping.h"

namespace tw {

// The stored-form object of one mapping. Allocates; never in the render.
nlohmann::json BuildMidiMapStoredEntryJson(const MidiMapping& mapping);
// Fills `mapping` from a stored-form entry: a missing text is empty (a gesture then "legacy"),
// a "Name" longer than a mapping name may be is cut, a missing "Note", "Channel" or
// "ParentTrack" -1, a "Channel" outside 0..15 -1; the press and release pair replaces 127/0
// only when both lie in 0..127 and differ; a "PendingVisibleTrack" of 1 or more makes the
// mapping pending. The status byte comes from "MessageKind". Binds nothing. A member of another
// JSON type counts as missing.
void ReadMidiMapStoredEntry(const nlohmann::json& entry, MidiMapping& mapping);
// An integer member in [low, high]: the value when the key holds a JSON integer (signed or
// unsigned) inside the range, `fallback` when absent, of another type or out of range. Large
// unsigned values never wrap into small signed ones.
int64_t ReadStoredIntInRange(const nlohmann::json& entry, const char* key, int64_t low, int64_t high,
                             int64_t fallback);

}  // namespace tw
