#pragma once
// Recognises single, double, triple and long presses and the start of press-and-hold on up to 32
// MIDI buttons at once, from the time-stamped press and release messages of each button. The
// Song owns one and feeds it from its per-block drain; recognised gestures go to a sink.
#include <array>
#include <cstdint>

#include "midimap_model/midi_control_message.h"

namespace tw {

// Gesture kinds: 0 single, 1 double, 2 long, 3 triple, 4 press-and-hold start. The kind's
// gesture bit is 1 << kind.
struct MidiGestureEvent {
  int kind = 0;
  MidiControlMessage message;
};

// Receives the recognised gestures. Core thread inside the block render; must not allocate.
class MidiGestureSink {
 public:
  virtual void onMidiGesture(const MidiGestureEvent& event) = 0;

 protected:
  ~MidiGestureSink() = default;
};

struct MidiGestureSlot {
  bool active = false;
  bool pressed = false;
  bool longFired = false;
  uint8_t pressCount = 0;
  uint8_t gestureMask = 0;
  MidiControlMessage message;  // the last press; identifies the button
  uint64_t pressTime = 0;
  uint64_t releaseTime = 0;

  // Emits the multi-press gesture the press count stands for, when the slot's mask has it.
  void flushPendingPresses(MidiGestureSink& sink) const;
};

class MidiGestureRecognizer {
 public:
  static constexpr int kSlotCount = 32;

  MidiGestureRecognizer(uint64_t multiPressGapMicros, uint64_t holdThresholdMicros)
      : multiPressGap(multiPressGapMicros), holdThreshold(holdThresholdMicros) {}

  // Empties every slot, invalidates the cache and zeroes the dropped counter; the thresholds
  // stay. Core thread, or a thread holding the Song's mapping lock.
  void reset();
  // Takes one message of a button whose gesture mask is `mask`. False when the message was
  // turned away before it reached a slot (kind or mask not acceptable, out of time order, a
  // release without a slot, no free slot). Core thread; allocates nothing.
  bool matchIncomingMessage(const MidiControlMessage& message, uint8_t mask, MidiGestureSink& sink);
  // Emits the multi-press gestures whose gap has passed and the long presses whose threshold has
  // passed at `nowMicros`. Core thread; allocates nothing.
  void timeoutPass(uint64_t nowMicros, MidiGestureSink& sink);

  std::array<MidiGestureSlot, kSlotCount> slots{};
  uint64_t multiPressGap;
  uint64_t holdThreshold;
  uint64_t cachedGeneration = 0;
  bool cacheValid = false;
  uint64_t droppedMessages = 0;

 private:
  static void empty(MidiGestureSlot& slot);
  static void open(MidiGestureSlot& slot, const MidiControlMessage& message, uint8_t mask);
};

}  // namespace tw
