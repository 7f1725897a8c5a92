#pragma once
// The note tables a MIDI layer plays with (started notes per channel and note, and the note
// tails that ring on past a loop wrap) and the per-cell pool that holds them. Only a layer
// that plays MIDI needs the tables, so a layer holds none until it is given a MIDI clip on a
// MIDI track; the pool is filled outside the block render and handing out or taking back a
// table never allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tw {

struct LayerPendingNote {
  int32_t framesLeft = 0;
  uint8_t channel = 0;
  uint8_t note = 0;
  bool active = false;
};

struct LayerMidiNotes {
  static constexpr size_t kPendingNoteCount = 2048;

  // Clears both tables.
  void clear();

  // Started and not yet ended notes per channel and note; 32 bits so that no count overflows.
  std::array<std::array<int32_t, 128>, 16> activeNotes{};
  std::array<LayerPendingNote, kPendingNoteCount> pendingNotes{};
};

// Owned by a Scene (a cell) and used by its layers. Every call runs on the thread that changes
// the cell (the core thread, or the project build while the core is stopped).
class LayerMidiNotesPool {
 public:
  // Grows the pool to at least `count` tables in all; never shrinks. Allocates: never call it
  // from the block render.
  void reserve(size_t count);
  // A table no layer holds (its contents are left as the last holder left them), or null when
  // every table is taken. Never allocates.
  LayerMidiNotes* acquire();
  // Takes back a table that acquire handed out; null is ignored. Never allocates.
  void release(LayerMidiNotes* notes);

  size_t size() const { return tables_.size(); }
  size_t free_count() const { return free_.size(); }

 private:
  std::vector<std::unique_ptr<LayerMidiNotes>> tables_;
  // Tables not handed out; its capacity is kept at tables_.size() so that release never allocates.
  std::vector<LayerMidiNotes*> free_;
};

}  // namespace tw
