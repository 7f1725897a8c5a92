#pragma once
// Pictures of one X11 window, taken on a connection of our own (never GDK's or Xlib's, whose
// error handling is process-wide): the window's composite pixmap when the Composite extension
// is there, so overlapping windows never show, read through shared memory when MIT-SHM works,
// else through GetImage.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tw::platform {

// One picture in memory: rows top first, each pixel one 32-bit word in this machine's byte
// order with 8-bit red, green and blue at the given bit shifts. Valid until the next grab.
struct WindowImage {
  const uint8_t* pixels = nullptr;
  size_t rowBytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t redShift = 16;
  uint8_t greenShift = 8;
  uint8_t blueShift = 0;
};

// A failing X call: the step that failed and its X error code (or XCB connection error).
class WindowCaptureError : public std::runtime_error {
 public:
  WindowCaptureError(const std::string& step, uint32_t code) : std::runtime_error(step), code_(code) {}
  const char* step() const noexcept { return what(); }
  uint32_t code() const noexcept { return code_; }

 private:
  uint32_t code_;
};

class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  // The window's size when the capture was opened. Capture thread.
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // The window as it shows now. Empty when it has no picture of the opened size (resized,
  // unmapped or destroyed). Throws WindowCaptureError when the connection fails. Capture thread.
  virtual std::optional<WindowImage> grab() = 0;
};

// True when `window` names an existing window on the display in $DISPLAY; false for 0, for any
// other id and without a display. Asked on a connection of its own. Any thread.
bool IsX11Window(uint32_t window);

// Opens a capture of `window`: its size and visual are read once here. Throws
// WindowCaptureError when the display cannot be opened, the window is gone or its visual is not
// 24- or 32-bit TrueColor with 32 bits per pixel. Any thread; the capture is then used by one.
std::unique_ptr<WindowCapture> OpenX11WindowCapture(uint32_t window);

}  // namespace tw::platform
