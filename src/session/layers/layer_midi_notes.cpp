#include "session/layers/layer_midi_notes_pool.h"

namespace tw {

void LayerMidiNotes::clear() {
  for (auto& channel : activeNotes) channel.fill(0);
  pendingNotes.fill(LayerPendingNote{});
}

void LayerMidiNotesPool::reserve(size_t count) {
  if (count <= tables_.size()) return;
  tables_.reserve(count);
  free_.reserve(count);
  while (tables_.size() < count) {
    tables_.push_back(std::make_unique<LayerMidiNotes>());
    free_.push_back(tables_.back().get());
  }
}

LayerMidiNotes* LayerMidiNotesPool::acquire() {
  if (free_.empty()) return nullptr;
  LayerMidiNotes* notes = free_.back();
  free_.pop_back();
  return notes;
}

void LayerMidiNotesPool::release(LayerMidiNotes* notes) {
  if (notes && free_.size() < free_.capacity()) free_.push_back(notes);
}

}  // namespace tw
