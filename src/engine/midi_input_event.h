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

}  // namespace tw
