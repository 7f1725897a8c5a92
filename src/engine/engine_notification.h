#pragma once
// One incoming MIDI control message, handed by the engine block render to the Song's MIDI
// mapping pass through the Song's 256-cell notification ring.
#include <cstdint>
#include <type_traits>

namespace tw {

struct EngineNotification {
  uint64_t eventMicros = 0;
  uint64_t mappingRevision = 0;  // the Song's midiMappingRevision when the message arrived
  int32_t deviceIndex = -1;
  uint8_t channel = 0;
  uint8_t status = 0;  // high nibble only: 0x80 .. 0xE0
  uint8_t number = 0;  // note or controller
  uint8_t value = 0;
  uint8_t release = 0;  // 1 for a note-off, or a CC at its calibrated release value
};

static_assert(std::is_trivially_copyable_v<EngineNotification>);

}  // namespace tw
