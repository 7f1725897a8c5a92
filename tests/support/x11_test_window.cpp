/*
 * Shows the test window over raw xcb and repaints its halves on request. The constructor connects,
 * creates and maps the window, then paints through paintRight, which needs the connection, `gc_`
 * and `window_` in place. On a failed connection it returns early with `window_` still 0, which
 * ok() reports. Closing the connection also makes the display drop the windows and the graphics
 * context.
 */
#include "support/x11_test_window.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace tw::test {

X11TestWindow::X11TestWindow(uint16_t width, uint16_t height, bool covered) : width_(width), height_(height) {
  int screenIndex = 0;
  connection_ = xcb_connect(nullptr, &screenIndex);
  if (xcb_connection_has_error(connection_) != 0) return;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenIndex && it.rem > 0; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;

  const uint32_t window = xcb_generate_id(connection_);
  // Values follow the order of the mask bits: back pixel, then override-redirect. The 1 keeps a
  // window manager from moving, framing or delaying the window.
  const uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(connection_, window);
  if (covered) {
    cover_ = xcb_generate_id(connection_);
    const uint32_t coverValues[] = {kCover, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, cover_, screen->root, 0, 0, width / 3, height / 3, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, coverValues);
    xcb_map_window(connection_, cover_);
  }
  gc_ = xcb_generate_id(connection_);
  xcb_create_gc(connection_, gc_, window, 0, nullptr);
  window_ = window;
  paintRight(kRightA);
}

X11TestWindow::~X11TestWindow() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

void X11TestWindow::paintRight(uint32_t right) {
  // An odd width gives the spare column to the right: 101 splits into 50 and 51.
  const uint16_t half = width_ / 2;
  const xcb_rectangle_t leftRect{0, 0, half, height_};
  const xcb_rectangle_t rightRect{static_cast<int16_t>(half), 0, static_cast<uint16_t>(width_ - half), height_};
  uint32_t colour = kLeft;
  xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
  xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &leftRect);
  colour = right;
  xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
  xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &rightRect);
  // A reply comes after the display has carried out every request before it.
  free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace tw::test
