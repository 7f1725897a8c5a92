#include "midimap_model/midi_gesture_recognizer.h"

namespace tw {

void MidiGestureRecognizer::matchIncomingMessage(int32_t device, uint8_t status, uint8_t number, uint8_t channel,
                                                 bool release, uint64_t eventMicros, uint32_t gestureMask) {
  ButtonSlot* slot = nullptr;
  ButtonSlot* freeSlot = nullptr;
  for (ButtonSlot& s : slots) {
    if (s.active && s.device == device && s.status == status && s.number == number && s.channel == channel) {
      slot = &s;
      break;
    }
    if (!s.active && !freeSlot) freeSlot = &s;
  }
  if (!slot) {
    if (release || !freeSlot) {
      if (!freeSlot) ++unslotted;
      return;
    }
    slot = freeSlot;
    *slot = ButtonSlot{};
    slot->active = true;
    slot->device = device;
    slot->status = status;
    slot->number = number;
    slot->channel = channel;
  }
  ++matched;
  slot->gestureMask = gestureMask;
  if (release) {
    slot->down = false;
    slot->releaseMicros = eventMicros;
  } else if (!slot->down) {
    slot->down = true;
    slot->heldReported = false;
    slot->pressMicros = eventMicros;
    ++slot->pressCount;
  }
}

}  // namespace tw
