#pragma once
// What undoing or redoing a MIDI-map edit links in, made ahead on a thread of normal priority:
// the mapping list the step restores, bound to their actions for one track list, the button
// index of that list, and room to compare the live list with the one the step expects. The step
// swaps the live list and index with the kit's, so that the kit then holds the list it replaced,
// ready for the step back: the core thread neither allocates nor frees for it, however many
// mappings there are.
#include <cstdint>
#include <vector>

#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_button_index.h"

namespace tw {

struct MidiMappingHistoryKit {
  MidiMappingHistoryKit() = default;
  // Deletes the mappings it holds. A thread of normal priority (the reclaimer's, or the one that
  // made it).
  ~MidiMappingHistoryKit();
  MidiMappingHistoryKit(const MidiMappingHistoryKit&) = delete;
  MidiMappingHistoryKit& operator=(const MidiMappingHistoryKit&) = delete;

  std::vector<MidiMapping*> mappings;  // owned; no null entries
  MidiMappingButtonIndex index;        // of `mappings`, current for indexGeneration
  uint64_t indexGeneration = 0;
  uint64_t trackListGeneration = 0;  // the track list `mappings` are bound for
  std::vector<uint32_t> orderRoom;   // room to sort a mapping list as long as either side of the edit
};

// Puts a mapping taken out of the live list back to the state a new one starts in: no button
// held, no timer running, nothing waiting to fire. Any thread holding the mapping lock.
void ResetMidiMappingRunState(MidiMapping& mapping) noexcept;

}  // namespace tw
