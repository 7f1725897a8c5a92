#pragma once
// One mapping of a MIDI button or controller (a message kind, a channel and a note or controller
// number) to a named action, globally or for one track, with the control type, the gesture, the
// controller press and release values, the two callbacks its action binding attached, and the
// run-time state of held buttons and repeating timers. The Song owns every mapping through its
// mapping list.
#include <cstdint>
#include <functional>
#include <string>

namespace tw {

class MidiMapping {
 public:
  // The defaults: no name or control type, global, gesture "legacy", controller press 127 and
  // release 0, no callbacks.
  MidiMapping() = default;
  ~MidiMapping() = default;
  MidiMapping(const MidiMapping&) = delete;
  MidiMapping& operator=(const MidiMapping&) = delete;

  std::string getName() const { return Name; }
  std::string getCtrlType() const { return CtrlType; }
  void setName(std::string name) { Name = std::move(name); }
  void setCtrlType(std::string type) { CtrlType = std::move(type); }
  // Keeps exactly "single", "double", "long", "triple" and "press_hold"; anything else, the
  // empty text included, is stored as "legacy".
  void setGesture(const std::string& gesture);
  void setTriggerCallback(std::function<void()> callback) { trigger = std::move(callback); }
  void setValueCallback(std::function<void(double)> callback) { valueCallback = std::move(callback); }
  // Calls the trigger when one is set.
  void fireTrigger();
  // Runs the mapping for the eventState and eventValue its caller has just stored: by control
  // type it presses or releases (a "momentary_timer" press starts the 250 ms repeat), or hands
  // the scaled value to the value callback. Core thread inside the block render (or the thread
  // that edits the mapping under the mapping lock); allocates nothing.
  void execute();
  // Advances the repeating timer to the steady-clock time `nowNs`; fires at most once per call.
  // Core thread inside the block render; allocates nothing.
  void tick(int64_t nowNs);
  // The mapping waits for a visible track number and runs nothing meanwhile.
  bool inactive() const { return PendingVisibleTrack >= 1; }

  std::string CtrlType;  // "momentary", "toggle", "momentary_timer" or "expression"
  std::string Name;      // the action name
  std::function<void()> trigger;
  std::function<void(double)> valueCallback;
  std::string MsgType;  // free text kept with the mapping; learn sets "std"
  uint64_t status = 0;  // the status byte: kind in the high nibble, channel in the low one
  int64_t Note = 0;     // note or controller 0..127; for pitch bend the direction 0 down, 1 up
  int32_t eventState = 0;   // 1 press, 0 release, -1 neither
  uint64_t eventValue = 0;  // the message's second data byte
  int64_t Channel = 0;      // 0..15, or -1 for none
  int32_t ParentTrack = -1;  // -1 global; an internal track index; -N-2 while waiting for visible track N
  int32_t PendingVisibleTrack = 0;
  bool timerActive = false;
  int64_t nextFireTime = 0;  // steady-clock nanoseconds
  bool held = false;
  int64_t pressStartTime = 0;  // steady-clock nanoseconds
  int32_t heldPort = -1;
  uint64_t heldGeneration = 0;
  bool pendingFire = false;
  std::string Gesture = "legacy";
  uint8_t CcPressValue = 127;
  uint8_t CcReleaseValue = 0;
};

// The gesture's bit: "single" 1, "double" 2, "long" 4, "triple" 8, "press_hold" 16; 0 for a
// null pointer or any other text.
uint32_t MidiGestureBitFromName(const char* gesture);
// A "momentary_timer" mapping named "INC_BPM" or "DEC_BPM" (a tempo timer mapping).
bool IsTempoMomentaryTimerMapping(const MidiMapping* mapping);
// A "momentary" or "toggle" mapping, or a tempo timer mapping: only these carry a gesture.
bool IsMomentaryOrToggleGesture(const MidiMapping* mapping);
// "note" for 0x80..0x9F, "cc" for 0xB0..0xBF, "pitchbend" for 0xE0..0xEF, else "".
const char* MidiStatusKindName(uint64_t status);

// The steady-clock time that a "momentary_timer" press starts its timer from: the block time
// the render set for this thread (ScopedMidiMappingClock), else the steady clock. Any thread.
int64_t MidiMappingNowNs();

// Makes MidiMappingNowNs answer `nowNs` on this thread for the scope, so that the mappings the
// block render runs take their time from the same clock as the block.
class ScopedMidiMappingClock {
 public:
  explicit ScopedMidiMappingClock(int64_t nowNs);
  ~ScopedMidiMappingClock();
  ScopedMidiMappingClock(const ScopedMidiMappingClock&) = delete;
  ScopedMidiMappingClock& operator=(const ScopedMidiMappingClock&) = delete;

 private:
  bool hadPrevious_;
  int64_t previous_;
};

}  // namespace tw
