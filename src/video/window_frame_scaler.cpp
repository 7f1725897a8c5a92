/*
 * Picks an even output size for a window, then shrinks its pictures to it by copying single source
 * pixels. The constructor tabulates each output column's source column, so scale() divides once
 * per row and only looks up columns per pixel.
 */
#include "video/window_frame_scaler.h"

#include <algorithm>
#include <bit>

namespace tw {
namespace {

// The frame buffer's words are read as bytes blue, green, red, unused by the encoders.
static_assert(std::endian::native == std::endian::little);

uint32_t EvenSide(double scale, uint32_t side) {
  // Clearing the lowest bit rounds odd sides down: 853 becomes 852.
  const auto scaled = static_cast<uint32_t>(scale * side) & ~1u;
  return scaled <= 2 ? 2 : scaled;
}

}  // namespace

CaptureOutputSize ChooseCaptureOutputSize(uint32_t width, uint32_t height, int sizeIndex) {
  double targetW = 1280.0;
  double targetH = 720.0;
  if (sizeIndex == 0) {
    targetW = 3840.0;
    targetH = 2160.0;
  } else if (sizeIndex == 1) {
    targetW = 1920.0;
    targetH = 1080.0;
  }
  // The tighter side decides: 1024 x 1440 at sizeIndex 2 gives min(0.5, 1.25, 1.0), so 512 x 720.
  const double s = std::min({targetH / height, targetW / width, 1.0});
  return CaptureOutputSize{EvenSide(s, width), EvenSide(s, height)};
}

WindowFrameScaler::WindowFrameScaler(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t outWidth,
                                     uint32_t outHeight)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight), outWidth_(outWidth), outHeight_(outHeight),
      columns_(outWidth) {
  for (uint32_t j = 0; j < outWidth; ++j) {
    // The 64-bit product cannot wrap; 5 source columns onto 2 give columns 0 and 2.
    columns_[j] = std::min<uint32_t>(static_cast<uint32_t>(uint64_t{j} * sourceWidth / outWidth), sourceWidth - 1);
  }
}

void WindowFrameScaler::scale(const platform::WindowImage& image, uint32_t* frame) const {
  // In this layout blue already sits lowest, so clearing the top byte suffices; others are
  // reassembled channel by channel.
  const bool standard = image.redShift == 16 && image.greenShift == 8 && image.blueShift == 0;
  for (uint32_t i = 0; i < outHeight_; ++i) {
    const uint32_t sourceRow =
        std::min<uint32_t>(static_cast<uint32_t>(uint64_t{i} * sourceHeight_ / outHeight_), sourceHeight_ - 1);
    const auto* in = reinterpret_cast<const uint32_t*>(image.pixels + sourceRow * image.rowBytes);
    uint32_t* out = frame + static_cast<size_t>(outHeight_ - 1 - i) * outWidth_;
    if (standard) {
      for (uint32_t j = 0; j < outWidth_; ++j) out[j] = in[columns_[j]] & 0x00FFFFFFu;
    } else {
      for (uint32_t j = 0; j < outWidth_; ++j) {
        const uint32_t p = in[columns_[j]];
        out[j] = ((p >> image.blueShift) & 0xFFu) | (((p >> image.greenShift) & 0xFFu) << 8) |
                 (((p >> image.redShift) & 0xFFu) << 16);
      }
    }
  }
}

}  // namespace tw
