#pragma once
// The splash record of the application: the texts and progress the splash shows, the start-up
// flags that travel with it, and its popup window. Everything here belongs to the UI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/splash_layout.h"
#include "platform/splash_popup.h"

typedef struct _cairo_surface cairo_surface_t;

namespace tw {

class SplashWindow {
 public:
  // Makes the popup; the default shows a GTK popup when a display exists and gives null
  // otherwise. Tests pass a fake.
  using PopupFactory = std::function<std::unique_ptr<platform::SplashPopup>(
      const std::string& title, int width, int height, platform::SplashPopup::PaintFunction paint,
      std::function<void()> onDestroyed)>;

  explicit SplashWindow(PopupFactory factory = platform::CreateGtkSplashPopup);
  ~SplashWindow();
  SplashWindow(const SplashWindow&) = delete;
  SplashWindow& operator=(const SplashWindow&) = delete;

  // Loads "splash.png" once (a missing or unreadable picture leaves the white background),
  // then creates and shows the popup with `title`. Does nothing when the window exists; leaves
  // no window when there is no display.
  void create();
  // Stores the five values and repaints at once when the window exists.
  void setProgress(const std::string& newStatus, const std::string& newDetail, int32_t index,
                   int32_t total, bool isIndeterminate);
  // The progress-tick hook: one more "." on progressLine, one more tick, then
  // setProgress(progressLine, "", 0, 0, true).
  void progressTick();
  // The set-status hook: hookStatus becomes utf8Text read leniently (null counts as empty);
  // repaints at once when the window exists.
  void setHookStatus(const char* utf8Text);
  // The allow-close hook.
  void setAllowClose(bool allow);
  // The close hook: destroys the window only when it exists and the close is allowed.
  void close();
  // Destroys the window whatever allowClose says (start-up's late tick, Shutdown).
  void destroyWindow();
  // Shutdown: destroys the window and releases the picture.
  void release();

  bool exists() const { return window != nullptr; }
  // What the splash shows now, and its layout for a client area of width x height.
  SplashContent content() const;
  SplashLayout layout(int width, int height) const;

  // The record. Written and read on the UI thread only.
  std::unique_ptr<platform::SplashPopup> window;
  bool allowClose = false;
  std::string progressLine = "Starting";
  bool waitingForScan = false;
  bool scanFinished = false;
  int32_t tickCount = 0;
  bool startupStarted = false;
  bool spanish = false;
  std::string title;
  std::string status = "Starting";
  std::string detail;
  std::string hookStatus;
  int32_t scanIndex = 0;
  int32_t scanTotal = 0;
  bool indeterminate = true;
  cairo_surface_t* image = nullptr;  // owned; null when no picture was loaded

 private:
  void repaint_();
  void paint_(cairo_t* cr, int width, int height) const;

  PopupFactory factory_;
  std::unique_ptr<platform::SplashPopup> retired_;  // a popup whose window went away by itself
  bool imageTried_ = false;
};

}  // namespace tw
