#pragma once
// One note or controller button message on its way from the block render's MIDI intake to the
// gesture recogniser, through the Song's 256-cell control-message ring.
#include <cstdint>
#include <type_traits>

namespace tw {

struct MidiControlMessage {
  uint64_t time = 0;        // steady-clock microseconds: the block start plus the message's offset
  uint64_t generation = 0;  // the Song's MIDI mapping generation when the message was read
  int32_t port = -1;        // MIDI input port index; -1 in an empty record
  uint8_t channel = 0;      // 0..15
  uint8_t status = 0;       // the message kind only: 0x80, 0x90 or 0xB0
  uint8_t data1 = 0;        // note or controller number
  uint8_t data2 = 0;        // velocity or controller value
  uint8_t release = 0;      // 0 a press, 1 a release
};

static_assert(std::is_trivially_copyable_v<MidiControlMessage>);
static_assert(sizeof(MidiControlMessage) <= 32);

}  // namespace tw
