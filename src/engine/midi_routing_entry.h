#pragma once
// One device of the MIDI routing preference lists: which roles the named port plays.
#include <string>

namespace tw {

struct MidiRoutingEntry {
  std::string name;     // PortMidi device name
  bool track = false;   // feeds tracks
  bool sync = false;    // clock in or out
  bool remote = false;  // MIDI mapping control
};

}  // namespace tw
