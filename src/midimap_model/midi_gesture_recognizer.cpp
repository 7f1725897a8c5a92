/*
 * Turns time-stamped presses and releases into gestures, with one slot per button in use.
 * matchIncomingMessage advances a slot on each message, while timeoutPass completes what only the
 * passing of time can decide: a multi-press whose gap ran out or a hold that reached its
 * threshold. Both must be fed from the same clock in microseconds. A gesture is reported at the
 * earliest moment the button's mask rules out a longer one.
 */
#include "midimap_model/midi_gesture_recognizer.h"

namespace tw {

namespace {

constexpr int kSingle = 0;
constexpr int kDouble = 1;
constexpr int kLong = 2;
constexpr int kTriple = 3;
constexpr int kPressHoldStart = 4;

bool IsNoteKind(uint8_t kind) { return kind == 0x80 || kind == 0x90; }

// Note-on and note-off count as one kind, so a 0x80 release finds the slot opened by its 0x90
// press, while controller 60 and note 60 remain different buttons.
bool SameButton(const MidiControlMessage& a, const MidiControlMessage& b) {
  return a.generation == b.generation && a.port == b.port && a.channel == b.channel && a.data1 == b.data1 &&
         IsNoteKind(a.status & 0xF0) == IsNoteKind(b.status & 0xF0);
}

void Emit(MidiGestureSink& sink, int kind, const MidiControlMessage& message) {
  MidiGestureEvent event;
  event.kind = kind;
  event.message = message;
  sink.onMidiGesture(event);
}

}  // namespace

// Tests bit 1 << kind for the exact count only. With mask 9 (single and triple), two presses emit
// nothing rather than a single.
void MidiGestureSlot::flushPendingPresses(MidiGestureSink& sink) const {
  if (pressCount == 1 && (gestureMask & 1u)) {
    Emit(sink, kSingle, message);
  } else if (pressCount == 2 && (gestureMask & 2u)) {
    Emit(sink, kDouble, message);
  } else if (pressCount == 3 && (gestureMask & 8u)) {
    Emit(sink, kTriple, message);
  }
}

void MidiGestureRecognizer::empty(MidiGestureSlot& slot) {
  slot = MidiGestureSlot{};
  slot.message.port = -1;
}

void MidiGestureRecognizer::open(MidiGestureSlot& slot, const MidiControlMessage& message, uint8_t mask) {
  empty(slot);
  slot.active = true;
  slot.message = message;
  slot.gestureMask = mask;
}

void MidiGestureRecognizer::reset() {
  for (MidiGestureSlot& slot : slots) empty(slot);
  cacheValid = false;
  cachedGeneration = 0;
  droppedMessages = 0;
}

bool MidiGestureRecognizer::matchIncomingMessage(const MidiControlMessage& m, uint8_t mask, MidiGestureSink& sink) {
  const uint8_t kind = m.status & 0xF0;
  if (kind != 0x80 && kind != 0x90 && kind != 0xB0) return false;
  if ((mask & 0x1F) == 0) return false;
  // Press-and-hold excludes the other gestures: mask 16 passes, mask 17 is turned away.
  if ((mask & 16u) && mask != 16) return false;
  // A new mapping generation discards half-finished gestures without emitting them, since they
  // belong to the earlier mappings.
  if (!cacheValid || cachedGeneration != m.generation) {
    for (MidiGestureSlot& slot : slots) empty(slot);
    cacheValid = true;
    cachedGeneration = m.generation;
  }

  MidiGestureSlot* slot = nullptr;
  for (MidiGestureSlot& s : slots) {
    if (s.active && SameButton(s.message, m)) {
      slot = &s;
      break;
    }
  }
  if (slot != nullptr) {
    // A changed mask restarts the button's slot, and presses counted under the old mask are
    // dropped.
    if (slot->gestureMask != mask) {
      open(*slot, m, mask);
    } else {
      if (m.time < slot->pressTime || (!slot->pressed && m.time < slot->releaseTime)) return false;
      // Catches a hold whose threshold passed before timeoutPass noticed. With a threshold of
      // 500000, a press at 1000000 and a release at 1600000 still give a long press, and the
      // release below then empties the slot.
      if (slot->pressed && !slot->longFired && (mask & 4u) && m.time >= slot->pressTime + holdThreshold) {
        slot->longFired = true;
        Emit(sink, kLong, slot->message);
      }
      // The gap ran out before this message, so the earlier presses are emitted first and a new
      // press starts again at count 1.
      if (!slot->pressed && slot->pressCount > 0 && m.time >= slot->releaseTime + multiPressGap) {
        slot->flushPendingPresses(sink);
        empty(*slot);
        if (m.release) return false;
        open(*slot, m, mask);
      }
    }
  } else {
    if (m.release) return false;
    for (MidiGestureSlot& s : slots) {
      if (!s.active) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) {
      ++droppedMessages;
      return false;
    }
    open(*slot, m, mask);
  }

  if (!m.release) {
    // A repeated press without a release between is accepted but neither counted nor allowed to
    // restart the hold time.
    if (slot->pressed) return true;
    slot->pressed = true;
    slot->longFired = false;
    slot->pressTime = m.time;
    slot->message = m;
    if (slot->pressCount < 3) ++slot->pressCount;
    // With only this gesture in the mask there is nothing to wait for, so it fires on the press;
    // the release then just empties the slot.
    if (mask == 16) Emit(sink, kPressHoldStart, m);
    if (mask == 1) Emit(sink, kSingle, m);
    return true;
  }

  if (!slot->pressed) return true;
  slot->pressed = false;
  slot->releaseTime = m.time;
  if (slot->longFired || mask == 1 || mask == 16) {
    empty(*slot);
    return true;
  }
  // Waits while the mask allows a higher count. With mask 3, the first release keeps the slot, and
  // a second press and release within the gap emit a double at once because no triple is possible;
  // without a second press, the single comes after the gap.
  switch (slot->pressCount) {
    case 1:
      if (mask & (2u | 8u)) return true;
      if (mask & 1u) Emit(sink, kSingle, slot->message);
      break;
    case 2:
      if (mask & 8u) return true;
      if (mask & 2u) Emit(sink, kDouble, slot->message);
      break;
    case 3:
      if (mask & 8u) Emit(sink, kTriple, slot->message);
      break;
    default:
      break;
  }
  empty(*slot);
  return true;
}

void MidiGestureRecognizer::timeoutPass(uint64_t nowMicros, MidiGestureSink& sink) {
  for (MidiGestureSlot& slot : slots) {
    if (!slot.active) continue;
    if (!slot.pressed && slot.pressCount > 0 && nowMicros >= slot.releaseTime + multiPressGap) {
      // Emptying the slot wipes the message the gesture must carry, so the flush works from a
      // copy.
      const MidiGestureSlot copy = slot;
      empty(slot);
      copy.flushPendingPresses(sink);
    } else if (slot.pressed && !slot.longFired && (slot.gestureMask & 4u) &&
               nowMicros >= slot.pressTime + holdThreshold) {
      // Marks the hold as reported so later passes do not repeat it; the slot stays taken until
      // the release.
      slot.longFired = true;
      Emit(sink, kLong, slot.message);
    }
  }
}

}  // namespace tw
