#pragma once
// One layer's mute and solo state as a cell captures and restores it for undo.
#include <cstdint>

namespace tw {

struct LayerMuteSoloState {
  int32_t layerId = -1;
  uint8_t mute = 0;
  uint8_t solo = 0;
  uint8_t hasMutedBeforeSolo = 0;
  uint8_t mutedBeforeSolo = 0;
};

}  // namespace tw
