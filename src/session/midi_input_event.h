#pragma once
// One MIDI message a track handles in an engine block: what the engine selected from the MIDI
// inputs for the track, and what the track's own MIDI stage produces (port -1).
#include <cstdint>
#include <type_traits>

namespace tw {

struct MidiInputEvent {
  uint8_t status = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;
  uint32_t offset = 0;  // frame inside the block
  int16_t port = -1;    // source port, -1 when none
};

static_assert(std::is_trivially_copyable_v<MidiInputEvent>);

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
