/*
 * Frees the mappings a kit still owns and resets run-time fields.
 */
#include "midimap_model/midi_mapping_history_kit.h"

namespace tw {

MidiMappingHistoryKit::~MidiMappingHistoryKit() {
  for (MidiMapping* mapping : mappings) delete mapping;
}

void ResetMidiMappingRunState(MidiMapping& mapping) noexcept {
  // Copying from a default-built mapping keeps the start values defined in the class alone; name,
  // binding and gesture stay untouched.
  const MidiMapping fresh;
  mapping.eventState = fresh.eventState;
  mapping.eventValue = fresh.eventValue;
  mapping.timerActive = fresh.timerActive;
  mapping.nextFireTime = fresh.nextFireTime;
  mapping.held = fresh.held;
  mapping.pressStartTime = fresh.pressStartTime;
  mapping.heldPort = fresh.heldPort;
  mapping.heldGeneration = fresh.heldGeneration;
  mapping.pendingFire = fresh.pendingFire;
}

}  // namespace tw
