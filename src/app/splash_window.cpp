/*
 * Holds what the splash shows and owns its popup and picture. Setters store their values first and
 * then ask the popup to repaint; the popup calls back into paint_, which builds a fresh layout
 * from the record, so a paint shows the values of that moment. The record also works without a
 * popup: values are kept and show once create() succeeds.
 */
#include "app/splash_window.h"

#include <cairo.h>

#include "runtime/paths.h"
#include "app/splash_painter.h"

namespace tw {

SplashWindow::SplashWindow(PopupFactory factory) : factory_(std::move(factory)) {}

SplashWindow::~SplashWindow() { release(); }

void SplashWindow::create() {
  if (window) return;
  // A popup that closed by itself earlier has left its callback by now and can be deleted.
  retired_.reset();
  if (!image && !imageTried_) {
    // Set before the search, so a missing or broken picture is not looked for again at the next
    // create().
    imageTried_ = true;
    const std::filesystem::path path = FindSplashImagePath();
    if (!path.empty()) {
      cairo_surface_t* loaded = cairo_image_surface_create_from_png(path.c_str());
      if (cairo_surface_status(loaded) == CAIRO_STATUS_SUCCESS) {
        image = loaded;
      } else {
        // On failure cairo still returns a surface object, which has to be destroyed too.
        cairo_surface_destroy(loaded);
      }
    }
  }
  if (!factory_) return;
  // Both callbacks capture this, so the popup must not outlive the SplashWindow; the destructor
  // destroys it through release().
  window = factory_(
      title, kSplashWidth, kSplashHeight, [this](cairo_t* cr, int width, int height) { paint_(cr, width, height); },
      // The popup went away on its own (its display closed). It is still running this callback,
      // so it is deleted later rather than here.
      [this] { retired_ = std::move(window); });
}

void SplashWindow::setProgress(const std::string& newStatus, const std::string& newDetail, int32_t index,
                               int32_t total, bool isIndeterminate) {
  status = newStatus;
  detail = newDetail;
  scanIndex = index;
  scanTotal = total;
  indeterminate = isIndeterminate;
  repaint_();
}

void SplashWindow::progressTick() {
  progressLine += ".";
  // Counted before setProgress, which repaints, so the moving block steps along with the new dot.
  ++tickCount;
  setProgress(progressLine, std::string(), 0, 0, true);
}

void SplashWindow::setHookStatus(const char* utf8Text) {
  // Going to UTF-16 and back leaves valid UTF-8 as it was and turns other bytes into valid UTF-8:
  // a lone 0xE9 is stored as 0xC3 0xA9.
  hookStatus = WideToUtf8(Utf8ToWideLenient(utf8Text ? std::string(utf8Text) : std::string()));
  repaint_();
}

void SplashWindow::setAllowClose(bool allow) { allowClose = allow; }

void SplashWindow::close() {
  if (window && allowClose) destroyWindow();
}

void SplashWindow::destroyWindow() {
  window.reset();
  retired_.reset();
}

void SplashWindow::release() {
  // The popup goes first because its paint callback uses image. Clearing the pointer afterwards
  // lets the destructor call release() again without a second destroy.
  destroyWindow();
  if (image) {
    cairo_surface_destroy(image);
    image = nullptr;
  }
}

SplashContent SplashWindow::content() const {
  SplashContent c;
  c.title = title;
  c.status = status;
  c.detail = detail;
  c.hookStatus = hookStatus;
  c.scanIndex = scanIndex;
  c.scanTotal = scanTotal;
  c.indeterminate = indeterminate;
  c.tickCount = tickCount;
  return c;
}

SplashLayout SplashWindow::layout(int width, int height) const {
  return ComputeSplashLayout(content(), width, height);
}

void SplashWindow::repaint_() {
  if (window) window->repaintNow();
}

void SplashWindow::paint_(cairo_t* cr, int width, int height) const {
  PaintSplash(cr, layout(width, height), image);
}

}  // namespace tw
