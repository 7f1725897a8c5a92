#pragma once
// One mapping of a MIDI control (note, CC or pitch-bend direction) to a named action, with the
// state of its last event and of its timed gesture. Owned by the Song's mapping list.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

class MidiMapping {
 public:
  // An empty global mapping: ParentTrack -1, no pending track, gesture "legacy", CC press 127
  // and release 0.
  MidiMapping() = default;
  ~MidiMapping() = default;
  MidiMapping(const MidiMapping&) = delete;
  MidiMapping& operator=(const MidiMapping&) = delete;

  std::string getName() const { return Name; }
  void setName(std::string name) { Name = std::move(name); }
  void setCtrlType(std::string type) { CtrlType = std::move(type); }
  // Keeps "single", "double", "long", "triple" and "press_hold"; anything else is "legacy".
  void setGesture(const std::string& gesture);
  // Runs the mapping for its last event value by control type; counts the runs. Core thread.
  void execute();
  // Advances a running timed gesture. Core thread.
  void tick(uint64_t nowMicros);
  // Sets the owning track's position, clearing the cached resolution flags.
  void setParentTrack(int parentTrack);

  std::string Name;
  std::string CtrlType;  // "momentary", "toggle", "momentary_timer" or "expression"
  std::string MsgType;   // "note", "cc" or "pitchbend"
  uint8_t status = 0;    // full status byte; 0 = any kind
  int32_t number = 0;    // note or CC number; for pitch bend the direction 0 or 1
  int32_t channel = 0;
  int32_t ParentTrack = -1;        // position of the owning track; -1 global
  int32_t PendingVisibleTrack = 0;  // 1-based visible track awaited; 0 none
  uint8_t resolvedTrackCached = 0;
  uint8_t resolvedActionCached = 0;
  int32_t value = 0;
  uint64_t eventMicros = 0;
  bool timedGestureRunning = false;
  bool timerActive = false;
  uint64_t armedRevision = 0;
  int32_t armedDevice = -1;
  bool pitchBendMatch = false;
  std::string Gesture = "legacy";
  int32_t CcPressValue = 127;
  int32_t CcReleaseValue = 0;
  uint64_t executions = 0;
  uint64_t lastTickMicros = 0;
};

// True for a "momentary_timer" mapping named "INC_BPM" or "DEC_BPM".
bool IsTempoMomentaryTimerMapping(const MidiMapping* mapping);
// True for a "momentary" or "toggle" mapping, or a tempo timer mapping.
bool IsMomentaryOrToggleGesture(const MidiMapping* mapping);

// The gestures the mappings of one control ask for, and the four conflict flags.
struct MappedGestures {
  uint32_t mask = 0;  // bit 1 single, 2 double, 4 long, 8 triple, 16 press-and-hold
  bool legacyMapping = false;      // a "legacy" mapping exists for the control
  bool unservedMapping = false;    // a mapping gesture recognition cannot serve exists
  bool duplicateGesture = false;   // two mappings claim the same gesture
  bool ccValueConflict = false;    // the press and release values of its CC mappings conflict
};

// Collects the gestures of the mappings of a control (number, channel, status high nibble).
// Null entries are skipped. Core thread.
MappedGestures CollectMappedGesturesForControl(const std::vector<MidiMapping*>& mappings, int number, int channel,
                                               int statusNibble, int device);

// The gesture name of a recognised gesture code (0 single, 1 double, 2 long, 3 triple).
const char* MidiGestureName(int code);

}  // namespace tw
