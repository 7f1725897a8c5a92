#pragma once
// MIDI clock output: Start, 24 pulses per quarter note at the song tempo, Stop. Driven by the
// render pacing step. Core thread only.

namespace tw {

class MidiClockOutput {};

}  // namespace tw
