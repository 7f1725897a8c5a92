#pragma once
// A window capture driven by a script that the test keeps: its size, the colour of each grab
// (a new colour per grab, so a picture shows which grab it came from), grabs that give nothing
// or a picture of another size, a hook run inside a grab (a stall) and a scripted failure.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/x11_window_capture.h"

namespace tw::test {

struct FakeCaptureScript {
  uint32_t width = 320;
  uint32_t height = 200;
  int emptyGrabs = 0;        // the first grabs give no picture
  int resizedFromGrab = -1;  // from this grab on, pictures come at another size
  bool failOpen = false;     // opening throws a capture error (a vanished window)
  std::function<void(int grab)> onGrab;
  int grabs = 0;             // grabs so far (worker thread)
  uint32_t openedWindow = 0;
};

// The colour of grab n: red grows with n, so it tells grabs apart up to 255.
inline uint32_t FakeGrabColour(int grab) { return 0x00000080u | (static_cast<uint32_t>(grab & 0xFF) << 16); }

class FakeWindowCapture : public platform::WindowCapture {
 public:
  explicit FakeWindowCapture(std::shared_ptr<FakeCaptureScript> script) : script_(std::move(script)) {}
  uint32_t width() const override { return script_->width; }
  uint32_t height() const override { return script_->height; }
  std::optional<platform::WindowImage> grab() override {
    const int n = script_->grabs++;
    if (script_->onGrab) script_->onGrab(n);
    if (n < script_->emptyGrabs) return std::nullopt;
    const bool resized = script_->resizedFromGrab >= 0 && n >= script_->resizedFromGrab;
    const uint32_t w = resized ? script_->width + 10 : script_->width;
    const uint32_t h = script_->height;
    pixels_.assign(static_cast<size_t>(w) * h, FakeGrabColour(n));
    platform::WindowImage image;
    image.pixels = reinterpret_cast<const uint8_t*>(pixels_.data());
    image.rowBytes = static_cast<size_t>(w) * 4;
    image.width = w;
    image.height = h;
    return image;
  }

 private:
  std::shared_ptr<FakeCaptureScript> script_;
  std::vector<uint32_t> pixels_;
};

}  // namespace tw::test
