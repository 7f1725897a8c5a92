#pragma once

#include <cstddef>
#include <string>

#include "platform/web_view.h"

namespace tw::bench {

// Keeps only the size of what the host posts, so the page side costs nothing.
class CountingWebView : public tw::platform::WebView {
 public:
  void PostWebMessageAsJson(const std::string& json) override { bytes += json.size(); }
  std::string Uri() const override { return "tarnwick-app://app/index.html"; }
  void SetHandlers(tw::platform::WebViewHandlers) override {}
  void Navigate(const std::string&) override {}
  void SetVisible(bool) override {}
  void SetZoom(double) override {}
  double Zoom() const override { return 1.0; }
  void Close() override {}
  size_t bytes = 0;
};

}  // namespace tw::bench
