#pragma once
// The note tables a MIDI layer plays with: started notes per channel and note, and the note
// tails that ring on past a loop wrap. Only a layer that plays MIDI on a MIDI track holds them:
// it takes them when it gets MIDI, from the ready tables on the core thread (ready_layers.h), and
// gives them back when the MIDI goes, so that a cell costs nothing for them until it holds MIDI.
#include <array>
#include <cstddef>
#include <cstdint>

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

}  // namespace tw
