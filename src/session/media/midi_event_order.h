#pragma once
// Ordering and swing of the MIDI events a track handles in an engine block.
#include <cstdint>

#include "engine/midi_input_event.h"

namespace tw {

// Sorts block events: by offset; at equal offsets note-offs, then control changes, then
// note-ons (whatever the velocity), then the rest; then by status, data1, data2. Not stable.
// Core thread; allocates nothing.
void SortBlockMidiEvents(MidiInputEvent* first, MidiInputEvent* last);

// Maps a position in a loop of `length` samples and `loopBeats` beats onto its swung place on a
// grid of 1, 1/2 or 1/4 beat (resolution 0, 1, 2+). No swing for a ratio at or below 0.5; the
// ratio is limited to 0.75. A negative or non-finite position maps to 0 (a negative one) or
// itself. Any thread.
double SwingPosition(double position, uint32_t length, double loopBeats, double swingRatio, int resolution);
// The exact inverse of SwingPosition on the same grid. Any thread.
double UnswingPosition(double position, uint32_t length, double loopBeats, double swingRatio, int resolution);

}  // namespace tw
