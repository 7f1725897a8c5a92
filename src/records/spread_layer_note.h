#pragma once
// A layer that a spread of a track's cell added to another cell of the track: where it stands
// (the cell's index and the layer's id, which find it again when a copy of the cell has taken
// the cell's place since) and whether it played. A list of them is what an undo of the spread
// takes back and its redo puts back.
#include <cstdint>

namespace tw {

class Layer;

struct SpreadLayerNote {
  Layer* layer = nullptr;
  int32_t sceneIndex = -1;
  int32_t layerId = -1;
  uint8_t playing = 0;
};

}  // namespace tw
