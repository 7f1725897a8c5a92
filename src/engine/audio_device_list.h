#pragma once
// The audio host APIs, audio devices and MIDI ports that exist, and which are chosen.
// Each non-empty selected name occurs in its list.
#include <string>
#include <vector>

namespace tw {

struct AudioDeviceList {
  std::vector<std::string> hostApis;
  std::string selectedHostApi;
  std::vector<std::string> inputDevices;
  std::vector<std::string> outputDevices;
  std::string selectedInput;
  std::string selectedOutput;
  std::vector<std::string> midiInputs;
  std::vector<std::string> midiOutputs;
  std::string selectedMidiIn;
  std::string selectedMidiOut;
};

}  // namespace tw
