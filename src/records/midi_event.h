#pragma once
// The form of a MIDI event in every clip, layer and project file of the system.
#include <cstdint>
#include <type_traits>

namespace tw {

struct MidiEvent {
  uint8_t status = 0;         // message kind in the high four bits, channel in the low four
  uint8_t data1 = 0;          // note number, controller number
  uint8_t data2 = 0;          // velocity, controller value
  uint32_t sampleOffset = 0;  // position inside the loop, in samples from the loop start
};

static_assert(std::is_trivially_copyable_v<MidiEvent>);

}  // namespace tw
