#pragma once
// The audio and MIDI device choice as one copyable value, and its apply to the engine.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

class CoreThread;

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

// Applies the choice to the core thread's audio server: the named host (when it exists), the
// default devices of that host, and the requested rate and block size (else the current or
// the device's). True when an output device is selected and the configuration took; false
// otherwise. Core thread, or the UI thread before the core loop starts.
bool applyAudioMidiSettings(CoreThread& core, const AudioMidiSettings& settings);

}  // namespace tw
