#pragma once
// The devices and format the audio server actually runs, published to the UI.
#include <cstdint>
#include <string>

namespace tw {

struct AudioDeviceSelection {
  int32_t inputChannels = 0;
  int32_t outputChannels = 0;
  double sampleRate = 0.0;
  int32_t framesPerBuffer = 0;
  std::string hostApi;
  std::string inputDevice;
  std::string outputDevice;
};

}  // namespace tw
