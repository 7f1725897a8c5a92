#pragma once
// Outcome of a live MIDI routing apply, always reported to the page.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

struct MidiInputDeviceEntry {
  int32_t deviceId = -1;
  std::string name;
};

struct MidiRoutingChanged {
  std::vector<MidiInputDeviceEntry> midiTrackInputs;  // open inputs with the track role, port order
  std::string selectedMidiInput;                      // empty when none
  std::string selectedMidiOutput;                     // empty when none
  bool inputOk = false;
  bool outputOk = false;
  bool changed = false;  // a rebuild was attempted
};

}  // namespace tw
