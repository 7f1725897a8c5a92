#pragma once
// A recording stand-in for the splash popup: remembers how the splash asked for its window and
// how often it repainted, and can paint the splash into an off-screen cairo surface.
#include <memory>
#include <string>

#include "platform/splash_popup.h"

namespace tw::test {

struct FakeSplashPopupLog {
  int created = 0;
  int destroyed = 0;
  int repaints = 0;
  std::string title;
  int width = 0;
  int height = 0;
  platform::SplashPopup::PaintFunction paint;
  std::function<void()> onDestroyed;  // call it to act as if the window went away by itself
};

class FakeSplashPopup final : public platform::SplashPopup {
 public:
  explicit FakeSplashPopup(FakeSplashPopupLog& log) : log_(log) {}
  ~FakeSplashPopup() override { ++log_.destroyed; }
  void repaintNow() override { ++log_.repaints; }

 private:
  FakeSplashPopupLog& log_;
};

// A factory for SplashWindow that records into log; with display false it makes no window,
// as the real one does without a display.
inline auto MakeFakeSplashPopupFactory(FakeSplashPopupLog& log, bool display = true) {
  return [&log, display](const std::string& title, int width, int height,
                         platform::SplashPopup::PaintFunction paint,
                         std::function<void()> onDestroyed) -> std::unique_ptr<platform::SplashPopup> {
    if (!display) return nullptr;
    ++log.created;
    log.title = title;
    log.width = width;
    log.height = height;
    log.paint = std::move(paint);
    log.onDestroyed = std::move(onDestroyed);
    return std::make_unique<FakeSplashPopup>(log);
  };
}

}  // namespace tw::test
