#include "core/midi_clock_output.h"

// Stand-in until the MIDI clock output lands: the core loop resets it at every run.
namespace tw {

void MidiClockOutput::reset(int64_t startNs) {
  wasPlaying_ = false;
  nextClockTick_ = startNs;
  outputWasPossible_ = false;
}

}  // namespace tw
