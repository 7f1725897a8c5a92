#pragma once
// From a window's picture to the run's frame buffer: the output size of a size preset, and the
// nearest-neighbour scaling into blue, green, red and an unused (zero) byte, bottom row first.
#include <cstdint>
#include <vector>

#include "platform/x11_window_capture.h"

namespace tw {

struct CaptureOutputSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The preset's largest size (0: 3840 x 2160, 1: 1920 x 1080, anything else: 1280 x 720) fitted
// to the window, never enlarged, aspect kept; each side even and at least 2.
CaptureOutputSize ChooseCaptureOutputSize(uint32_t width, uint32_t height, int sizeIndex);

class WindowFrameScaler {
 public:
  WindowFrameScaler(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t outWidth, uint32_t outHeight);
  // Output row i (from the top) takes source row min(i * H / outH, H - 1), output column j
  // source column min(j * W / outW, W - 1); row i is stored as buffer row outH - 1 - i. The
  // image must have the size given at construction.
  void scale(const platform::WindowImage& image, uint32_t* frame) const;

 private:
  uint32_t sourceWidth_;
  uint32_t sourceHeight_;
  uint32_t outWidth_;
  uint32_t outHeight_;
  std::vector<uint32_t> columns_;
};

}  // namespace tw
