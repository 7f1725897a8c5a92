#pragma once
// The splash window's surface: an undecorated, always-on-top GTK popup that paints through a
// callback with cairo. Without a display no popup exists.
#include <functional>
#include <memory>
#include <string>

typedef struct _cairo cairo_t;

namespace tw::platform {

class SplashPopup {
 public:
  // Paints the whole client area (width x height pixels). UI thread.
  using PaintFunction = std::function<void(cairo_t* cr, int width, int height)>;

  virtual ~SplashPopup() = default;
  // Paints now, without waiting for the loop (start-up work may hold the UI thread for a
  // while between updates). UI thread.
  virtual void repaintNow() = 0;
};

// Top-left corner of a width x height window centred on the screen rectangle, each coordinate
// at least the screen's origin (a screen smaller than the window gives its origin). Any thread.
struct PopupPlacement {
  int x = 0;
  int y = 0;
};
PopupPlacement PlaceCentredPopup(int screenX, int screenY, int screenWidth, int screenHeight, int width,
                                 int height);

// Creates the popup (width x height, centred on the primary monitor, title for the window
// list), shows it and paints it once. onDestroyed runs when the window goes away by other
// means than deleting the object. Returns null when there is no display or no window could be
// made. UI thread.
std::unique_ptr<SplashPopup> CreateGtkSplashPopup(const std::string& title, int width, int height,
                                                  SplashPopup::PaintFunction paint,
                                                  std::function<void()> onDestroyed);

}  // namespace tw::platform
