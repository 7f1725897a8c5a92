#pragma once
// A slot of the session by pointer and place: the track and its index in the track list, the
// cell and its index in the track's cells, the layer and its index in the cell's pool.
#include <cstdint>

namespace tw {

class Layer;
class Scene;
class Track;

struct SlotLocation {
  Track* track = nullptr;
  Scene* cell = nullptr;
  Layer* layer = nullptr;
  int32_t trackIndex = -1;
  int32_t cellIndex = -1;
  int32_t slotIndex = -1;
};

}  // namespace tw
