#pragma once
// A window on the test display for recording tests: its left half one colour, its right half
// one of two colours, switched by the test, painted on a connection of its own. Optionally a
// second window (white) lies over part of it.
#include <cstdint>

struct xcb_connection_t;

namespace tw::test {

class X11TestWindow {
 public:
  static constexpr uint32_t kLeft = 0xFF0000;    // red
  static constexpr uint32_t kRightA = 0x00FF00;  // green, at first
  static constexpr uint32_t kRightB = 0x0000FF;  // blue
  static constexpr uint32_t kCover = 0xFFFFFF;   // the overlapping window

  // Opens $DISPLAY and shows the window; ok() is false without a display.
  X11TestWindow(uint16_t width, uint16_t height, bool covered);
  ~X11TestWindow();
  X11TestWindow(const X11TestWindow&) = delete;
  X11TestWindow& operator=(const X11TestWindow&) = delete;

  bool ok() const { return window_ != 0; }
  uint32_t id() const { return window_; }
  // Paints the right half in `colour` and returns once the display has done it, so that a
  // capture on any connection sees it from then on.
  void paintRight(uint32_t colour);

 private:

  xcb_connection_t* connection_ = nullptr;
  uint32_t window_ = 0;
  uint32_t cover_ = 0;
  uint32_t gc_ = 0;
  uint16_t width_;
  uint16_t height_;
};

}  // namespace tw::test
