#pragma once
// Mappings made again from the snapshots a MIDI-map history entry keeps, and the comparison of
// the live list with such a snapshot: the parts of a MIDI-map undo or redo. The kit an entry
// carries is built off the core thread; the core thread compares and swaps without allocating.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_history_kit.h"
#include "midimap_model/midi_mapping_snapshot.h"

namespace tw {

class Song;

// Appends to `out` a new mapping for each snapshot, in order: its track found again by identity
// (a track no longer in the list leaves it global), a pending number resolved again against the
// visible tracks, its action bound for its scope. Takes both mapping locks. Throws
// std::bad_alloc when memory runs out (what was made is in `out`, the caller's).
void BuildMidiMappingsFromSnapshots(Song& song, const std::vector<MidiMappingSnapshot>& table,
                                    std::vector<MidiMapping*>& out);

// The kit that restores `restore`: its mappings, their button index, the track list they are
// bound for, and room to compare a list of up to max(restore, `expectedCount`) mappings. Takes
// both mapping locks. Throws std::bad_alloc. A thread of normal priority (or the core thread
// making up for a kit built for another track list).
std::unique_ptr<MidiMappingHistoryKit> PrepareMidiMappingHistoryKit(Song& song,
                                                                    const std::vector<MidiMappingSnapshot>& restore,
                                                                    size_t expectedCount);

// Whether the song's live mappings are `expected`, compared as CaptureMidiMappingSnapshot
// would take and sort them; false, as there, when a mapping names a track slot outside the list
// or an empty one. `order` is the room for the sort: it grows (allocates) only when shorter
// than the list. Caller holds both mapping locks. Any thread off the block render.
bool MidiMappingsMatchSnapshot(Song& song, const std::vector<MidiMappingSnapshot>& expected,
                               std::vector<uint32_t>& order);

}  // namespace tw
