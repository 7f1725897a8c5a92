#pragma once
// The audio and MIDI device choice as one copyable value: what the settings file keeps, what the
// page edits through the core and what the device apply takes. Names are the durable identity;
// indices are re-derived from them against the devices present.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

struct AudioMidiSettings {
  double sampleRate = 0.0;     // 0 or less: keep the current rate or use the device default
  int32_t framesPerBuffer = 0; // below 1: keep the current size
  std::string hostApiName;     // empty: the current host
  int32_t inputDeviceIndex = -1;
  int32_t outputDeviceIndex = -1;
  std::string inputDeviceName;
  std::string outputDeviceName;
  std::vector<int32_t> enabledInputMonoPairs;
  std::vector<int32_t> enabledInputStereoPairs;
  std::vector<int32_t> enabledOutputMonoPairs;
  std::vector<int32_t> enabledOutputStereoPairs;
  int32_t midiInputDeviceIndex = -1;
  int32_t midiOutputDeviceIndex = -1;
  std::string midiInputDeviceName;
  std::string midiOutputDeviceName;
};

}  // namespace tw
