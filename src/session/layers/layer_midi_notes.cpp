/*
 * Empties a MIDI layer's note tables in place, without allocating.
 */
#include "session/layers/layer_midi_notes.h"

namespace tw {

void LayerMidiNotes::clear() {
  for (auto& channel : activeNotes) channel.fill(0);
  pendingNotes.fill(LayerPendingNote{});
}

}  // namespace tw
