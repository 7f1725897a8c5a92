#pragma once
// What the running engine looks like to the UI: published after each device apply.
#include <cstdint>

namespace tw {

struct AudioEngineConfig {
  double sampleRate = 44100.0;
  int32_t framesPerBuffer = 512;
  double latencyMs = 0.0;
  int32_t inputChannels = 0;
  int32_t outputChannels = 0;
  bool hasSelectedDevice = false;  // an input or output device is selected
};

}  // namespace tw
