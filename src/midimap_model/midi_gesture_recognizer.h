#pragma once
// Recognises button gestures (single, double, triple press, long press) of mapped MIDI controls
// from their press and release times. The Song owns one and feeds it from its per-block pass.
#include <array>
#include <cstdint>

namespace tw {

class MidiGestureRecognizer {
 public:
  static constexpr int kSlotCount = 32;
  static constexpr uint64_t kDefaultMultiPressGapMicros = 280000;
  static constexpr uint64_t kDefaultHoldMicros = 600000;

  struct ButtonSlot {
    bool active = false;
    int32_t device = -1;
    uint8_t status = 0;  // high nibble
    uint8_t number = 0;
    uint8_t channel = 0;
    uint32_t gestureMask = 0;  // bit 1 single, 2 double, 4 long, 8 triple, 16 press-and-hold
    uint64_t pressMicros = 0;
    uint64_t releaseMicros = 0;
    int32_t pressCount = 0;
    bool down = false;
    bool heldReported = false;
  };

  MidiGestureRecognizer(uint64_t multiPressGapMicros = kDefaultMultiPressGapMicros,
                        uint64_t holdMicros = kDefaultHoldMicros)
      : multiPressGapMicros(multiPressGapMicros), holdMicros(holdMicros) {}

  // Clears the 32 button slots and the counters. Core thread (or under the song's mapping lock).
  void reset() {
    slots = {};
    matched = 0;
    unslotted = 0;
  }

  // Updates the slot of the control (press and release times, press count, held state); a
  // control without a free slot is counted and ignored. Core thread, no allocation.
  void matchIncomingMessage(int32_t device, uint8_t status, uint8_t number, uint8_t channel, bool release,
                            uint64_t eventMicros, uint32_t gestureMask);

  uint64_t multiPressGapMicros;
  uint64_t holdMicros;
  std::array<ButtonSlot, kSlotCount> slots{};
  uint64_t matched = 0;
  uint64_t unslotted = 0;
};

}  // namespace tw
