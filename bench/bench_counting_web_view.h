#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/web_view.h"

namespace tw::bench {

// Counts what the host posts, so the page side costs nothing; optionally hands each message on to
// another view (a real page) and tells a watcher.
class CountingWebView : public tw::platform::WebView {
 public:
  void PostWebMessageAsJson(const std::string& json) override {
    ++messages;
    bytes += json.size();
    if (next != nullptr) next->PostWebMessageAsJson(json);
    if (watch) watch(json);
  }
  std::string Uri() const override { return "tarnwick-app://app/index.html"; }
  void SetHandlers(tw::platform::WebViewHandlers) override {}
  void Navigate(const std::string&) override {}
  void SetVisible(bool) override {}
  void SetZoom(double) override {}
  double Zoom() const override { return 1.0; }
  void Close() override {}

  size_t messages = 0;
  size_t bytes = 0;
  tw::platform::WebView* next = nullptr;
  std::function<void(const std::string&)> watch;
};

}  // namespace tw::bench
