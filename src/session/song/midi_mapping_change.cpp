/*
 * Deletes the dropped mappings only after a commit; until then the live list still holds them.
 */
#include "session/song/midi_mapping_change.h"

namespace tw {

PreparedMidiMappingChange::~PreparedMidiMappingChange() {
  if (!committed_) return;
  for (MidiMapping* m : dropped_) delete m;
}

}  // namespace tw
